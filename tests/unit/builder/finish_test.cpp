// Typo vocabulary and prefix structures of a finished segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "builder/build_segment.hpp"
#include "builder/prefix_build.hpp"
#include "builder/typo_vocabulary.hpp"
#include "builder_fixtures.hpp"
#include "common/log_capture.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;
using testing::make_schema;

// Builds small segments and checks what the finishing steps leave in them: the typo vocabulary,
// the weighted prefix FST and the map from words to their stems. Most tests send documents through
// quiet_build, which swallows stderr while build_segment runs, and then read the segment's
// members. The rest call is_typo_field, build_typo_vocabulary or build_prefix_fst directly with
// hand-made input. In the documents, each value is keyed by its field's position in the
// make_schema list, so reordering a schema means renumbering the values.
index::IndexSegment quiet_build(const schema::Schema& schema,
                                std::vector<schema::TypedDocument> docs) {
  ::testing::internal::CaptureStderr();
  index::IndexSegment seg = build_segment(schema, std::move(docs));
  ::testing::internal::GetCapturedStderr();
  return seg;
}

TEST(TypoVocabulary, FieldNamesThatAreLeftOut) {
  struct Case {
    const char* name;
    bool typo;
  };
  // The rows pin the edges of the name rule. Case is ignored (User_ID is left out like user_id),
  // and a dotted name is judged by its last part: author.email is left out, while email.body stays
  // in. An empty name stays in.
  const Case cases[] = {
      {"title", true},
      {"description", true},
      {"name", true},
      {"zip", true},
      {"identifier", true},
      {"", true},
      {"x", true},
      {"sku_code", false},
      {"user_id", false},
      {"slug", false},
      {"contact_email", false},
      {"phone_number", false},
      {"section", false},
      {"url", false},
      {"urls", false},
      {"url_path", false},
      {"postal_code", false},
      {"valid", false},
      {"author.email", false},
      {"author.Name", true},
      {"User_ID", false},
      {"email.body", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_typo_field(c.name), c.typo) << c.name;
}

TEST(TypoVocabulary, ExcludedFieldsAddNoTypoTerms) {
  const auto schema =
      make_schema({field("title", FieldType::Text), field("sku_code", FieldType::String),
                   field("user_id", FieldType::String), field("contact_email", FieldType::String),
                   field("url", FieldType::String)});
  std::vector<schema::TypedDocument> docs;
  // "lamp" is in both title and user_id, so a frequency taken over all fields would be 2, and one
  // taken over title alone is 1.
  docs.push_back(make_doc("0", {{0, FieldValue(std::string("lamp"))},
                                {1, FieldValue(std::string("skuone"))},
                                {2, FieldValue(std::string("lamp"))},
                                {3, FieldValue(std::string("mailbox"))},
                                {4, FieldValue(std::string("pagepath"))}}));
  // The capture has to exist before the build, or the vocabulary event is gone by the time it is
  // looked up.
  log::LogCapture capture;
  const index::IndexSegment seg = quiet_build(schema, std::move(docs));
  EXPECT_EQ(seg.symspell.terms, (std::vector<std::string>{"lamp"}));
  EXPECT_EQ(seg.symspell.frequencies, (std::vector<std::uint64_t>{1}));
  const auto ev = capture.find("SymSpell vocabulary scoped");
  ASSERT_EQ(ev.size(), 1u);
  // Distinct terms over all five fields: lamp, skuone, mailbox and pagepath. Only lamp also occurs
  // in title.
  EXPECT_EQ(ev[0].field("total_terms"), "4");
  EXPECT_EQ(ev[0].field("typo_terms"), "1");
  EXPECT_EQ(ev[0].field("typo_fields"), "1");
  EXPECT_EQ(ev[0].field("total_fields"), "5");
  // The prefix weight still counts the excluded field.
  EXPECT_EQ(seg.prefix_fst.get("lamp"), 2u);
  // "lamb" is one substitution away from "lamp", so distance 1 is enough to find it.
  EXPECT_FALSE(seg.symspell.lookup("lamb", 1).empty());
}

TEST(TypoVocabulary, RareTermsArePrunedFromAThousandDocuments) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  // The two sizes sit on either side of the document count at which pruning starts.
  for (const std::size_t n : {999u, 1000u}) {
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = "common";
      if (i == 0) text += " rareword";
      // Document frequencies are 1 for "rareword", 2 for "twice" and n for "common". At 1000
      // documents both of the low ones go, so being in two documents is not enough to stay.
      if (i < 2) text += " twice";
      docs.push_back(make_doc(std::to_string(i), {{0, FieldValue(text)}}));
    }
    log::LogCapture capture;
    const index::IndexSegment seg = quiet_build(schema, std::move(docs));
    std::vector<std::string> terms = seg.symspell.terms;
    std::sort(terms.begin(), terms.end());
    if (n == 999) {
      EXPECT_EQ(terms, (std::vector<std::string>{"common", "rareword", "twice"}));
    } else {
      EXPECT_EQ(terms, (std::vector<std::string>{"common"}));
      EXPECT_EQ(capture.find("SymSpell vocabulary scoped").at(0).field("typo_terms"), "1");
      EXPECT_TRUE(seg.prefix_fst.contains("rareword"));  // term frequencies are not pruned
    }
  }
}

TEST(TypoVocabulary, ManyTermsSpanSeveralDeleteChunks) {
  index::InvertedMap inverted;
  std::vector<std::pair<std::string, index::TermPostings>> terms;
  for (int i = 0; i < 2049; ++i) {
    // Every term is distinct and occurs once in document 0, which matches the single length given
    // to the field index.
    terms.emplace_back("t" + std::to_string(i), index::TermPostings::from_pairs({{0, 1}}));
  }
  inverted.emplace(0, index::FrozenFieldIndex::build(std::move(terms), {1}));
  const auto schema = make_schema({field("title", FieldType::Text)});
  const FieldRefs searchable = searchable_fields(schema);
  const TypoVocabulary v = build_typo_vocabulary(inverted, searchable, 1);
  ASSERT_EQ(v.symspell.terms.size(), 2049u);
  EXPECT_TRUE(v.symspell.check_invariants());
  // Same index as the single-threaded build of the same vocabulary.
  EXPECT_EQ(v.symspell, text::SymSpellIndex::build(v.symspell.terms, v.symspell.frequencies));
}

TEST(PrefixStructures, StemmedWordsShareTheirTermsWeight) {
  const auto schema =
      make_schema({field("title", FieldType::Text), field("body", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  docs.push_back(make_doc("0", {{0, FieldValue(std::string("Running 42"))}}));
  docs.push_back(make_doc(
      "1", {{0, FieldValue(std::string("runs"))}, {1, FieldValue(std::string("run rug"))}}));
  docs.push_back(make_doc("2", {{1, FieldValue(std::string("rust"))}}));
  const index::IndexSegment seg = quiet_build(schema, std::move(docs));
  // run: 2 documents in title + 1 in body.
  EXPECT_EQ(seg.prefix_fst.get("running"), 3u);
  EXPECT_EQ(seg.prefix_fst.get("runs"), 3u);
  EXPECT_EQ(seg.prefix_fst.get("run"), 3u);
  EXPECT_EQ(seg.prefix_fst.get("42"), 1u);
  // Only words that differ from their term are listed. "run" and "42" are their own terms and so
  // have no entry; words and terms run in parallel.
  EXPECT_EQ(seg.prefix_map.words, (std::vector<std::string>{"running", "runs"}));
  EXPECT_EQ(seg.prefix_map.terms, (std::vector<std::string>{"run", "run"}));
  EXPECT_FALSE(seg.prefix_map.term_of("42"));

  std::vector<std::string> keys;
  // The stream yields keys in byte order, and next() must succeed before key() is read.
  common::FstStream s = seg.prefix_fst.prefix("ru");
  while (s.next()) keys.emplace_back(s.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rug", "run", "running", "runs", "rust"}));
}

TEST(PrefixStructures, NoTermsGiveEmptyStructures) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  docs.push_back(make_doc("0", {{0, FieldValue(std::string("?!"))}}));
  const index::IndexSegment seg = quiet_build(schema, std::move(docs));
  EXPECT_TRUE(seg.prefix_fst.empty());
  EXPECT_TRUE(seg.prefix_map.words.empty());
  EXPECT_TRUE(seg.symspell.terms.empty());
  // With no terms the offsets still hold a single 0 instead of being empty.
  EXPECT_EQ(seg.symspell.delete_offsets, std::vector<std::uint32_t>{0});

  StringMap<std::string> forms;
  // A word form whose term has no entry in the second argument adds no key.
  forms.emplace("word", "word");
  EXPECT_TRUE(build_prefix_fst(forms, {}).empty());
}

}  // namespace
}  // namespace halvex::builder
