// Partial build and merge: frequencies, lengths, filter values, word forms, chunk combining.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "builder/build_segment.hpp"
#include "builder/bump_arena.hpp"
#include "builder/merge.hpp"
#include "builder/partial_index.hpp"
#include "builder_fixtures.hpp"
#include "common/log_capture.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;
using testing::make_schema;

// Checks the two stages that turn documents into an inverted index: build_partial_indexes, which
// works in chunks, and merge_partial_indexes, which freezes the result. partial_of runs the first
// stage alone with a chosen worker count, and some tests pass its result on to the merge by move.
// Other merge tests assemble PartialIndex or TermEntry values by hand to reach cases such as one
// document appearing in two parts. The last test covers BumpArena on its own.
PartialIndex partial_of(const schema::Schema& schema, std::vector<schema::TypedDocument>& docs,
                        unsigned workers) {
  // The documents are numbered in place by position, since the postings, lengths and filter sets
  // checked below all refer to these numbers.
  for (std::size_t i = 0; i < docs.size(); ++i) docs[i].doc_number = static_cast<std::uint32_t>(i);
  ::testing::internal::CaptureStderr();
  PartialIndex p = build_partial_indexes(docs, schema, searchable_fields(schema),
                                         filterable_fields(schema), workers);
  ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(PartialIndex, FrequencySaturatesButLengthCountsEveryTerm) {
  const auto schema = make_schema({field("body", FieldType::Text)});
  std::string text;
  // 70000 occurrences go past 65535, the largest value a 16-bit frequency can hold.
  for (int i = 0; i < 70000; ++i) text += "zap ";
  std::vector<schema::TypedDocument> docs;
  docs.push_back(make_doc("a", {{0, FieldValue(text)}}));
  docs.push_back(make_doc("b", {{0, FieldValue(std::string(" -- !! "))}}));  // no terms
  docs.push_back(make_doc("c", {{0, FieldValue(std::string("zap"))}}));
  PartialIndex p = partial_of(schema, docs, 2);
  const TermEntry& zap = p.postings.at(0).at("zap");
  ASSERT_EQ(zap.postings.size(), 2u);
  // The frequency stops at 65535 instead of wrapping round to 4464, while the field length below
  // keeps the full 70000.
  EXPECT_EQ(zap.postings[0], (Posting{0, 65535}));
  EXPECT_EQ(zap.postings[1], (Posting{2, 1}));
  EXPECT_EQ(p.field_lengths.at(0),
            (std::vector<FieldLength>{{0, 70000}, {2, 1}}));  // nothing for document 1

  // zap refers into p, so every check on it has to come before p is moved away here.
  MergedIndex m = merge_partial_indexes({std::move(p)}, 3, 1, 1);
  const index::FrozenFieldIndex& f = m.inverted.at(0);
  // The merged lengths have one slot per document, so document 1, which had no entry in the
  // partial index, now reads 0.
  EXPECT_EQ(f.doc_lengths, (std::vector<std::uint32_t>{70000, 0, 1}));
  // Document 1 has no terms and is left out of the divisor: 70001 / 2, not 70001 / 3.
  EXPECT_DOUBLE_EQ(f.avg_doc_length, 70001.0 / 2);
  const auto k = f.find("zap");
  ASSERT_TRUE(k);
  EXPECT_EQ(f.postings[*k].freqs.at(0), 65535);
  // Frequencies are stored by rank within the posting, not by document number: index 1 is document
  // 2.
  EXPECT_EQ(f.postings[*k].freqs.at(1), 1);
}

TEST(PartialIndex, FieldWithoutTermsIsAbsent) {
  const auto schema = make_schema({field("a", FieldType::Text), field("b", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  docs.push_back(
      make_doc("x", {{0, FieldValue(std::string("hello"))}, {1, FieldValue(std::string("!!!"))}}));
  PartialIndex p = partial_of(schema, docs, 1);
  // A field whose text gives no terms gets no key at all, so readers must test for presence
  // instead of expecting an empty entry.
  EXPECT_TRUE(p.postings.contains(0));
  EXPECT_FALSE(p.postings.contains(1));
  EXPECT_FALSE(p.field_lengths.contains(1));
}

TEST(Merge, SameTermTwiceForOneDocumentSums) {
  // Makes a partial index with one term in document 4. The document set, the posting and the
  // length are filled in by hand and have to agree with each other.
  auto one = [](std::uint16_t tf) {
    PartialIndex p;
    TermEntry e;
    e.docs.add(4);
    e.postings.push_back({4, tf});
    p.postings[0].emplace("t", std::move(e));
    p.field_lengths[0].push_back({4, tf});
    return p;
  };
  std::vector<PartialIndex> parts;
  parts.push_back(one(3));
  parts.push_back(one(5));
  // 3 + 5 + 65534 = 65542, just over the 16-bit limit, so the sum must saturate during the merge.
  parts.push_back(one(65534));
  // The merge consumes its input, so the plain sum gets a list of its own.
  std::vector<PartialIndex> two;
  two.push_back(one(3));
  two.push_back(one(5));
  MergedIndex m = merge_partial_indexes(std::move(two), 10, 1, 0);
  EXPECT_EQ(m.inverted.at(0).postings[0].freqs.at(0), 8);
  // The frequencies add up to 8, but the document still counts once in the set.
  EXPECT_EQ(m.inverted.at(0).postings[0].docs.cardinality(), 1u);
  EXPECT_EQ(m.inverted.at(0).doc_lengths[4], 5u);  // a later length overwrites
  MergedIndex sat = merge_partial_indexes(std::move(parts), 10, 1, 0);
  EXPECT_EQ(sat.inverted.at(0).postings[0].freqs.at(0), 65535);
}

TEST(Merge, LengthsAverageOverDocumentsThatHaveOne) {
  StringMap<TermEntry> terms;
  // The terms go in unsorted; the frozen index must hold them in byte order as a, ab, b.
  for (const char* t : {"b", "a", "ab"}) {
    TermEntry e;
    e.docs.add(2);
    e.postings.push_back({2, 1});
    terms.emplace(t, std::move(e));
  }
  const index::FrozenFieldIndex f =
      build_field_inverted_index(std::move(terms), {{2, 3}, {5, 5}}, 10);
  EXPECT_EQ(f.doc_lengths, (std::vector<std::uint32_t>{0, 0, 3, 0, 0, 5, 0, 0, 0, 0}));
  // (3 + 5) / 2 = 4. Dividing by all ten documents would give 0.8.
  EXPECT_DOUBLE_EQ(f.avg_doc_length, 4.0);
  EXPECT_EQ(f.terms, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(f.total_docs, 10u);
}

TEST(Merge, ZeroRecordsGiveEmptyMaps) {
  log::LogCapture capture;
  MergedIndex m = merge_partial_indexes({}, 1'000'000, 3, 5);
  const auto ev = capture.find("Merging partial indexes");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::Debug);
  // 1,000,000 documents times 3 searchable fields times 4 bytes is 12,000,000 bytes, or 11.4 MiB,
  // logged as 11.
  EXPECT_EQ(ev[0].field("est_lengths_mb"), "11");
  EXPECT_EQ(ev[0].field("filterable"), "5");
  // Nonzero document and field counts alone create no entries; a field appears only when some part
  // holds data for it.
  EXPECT_TRUE(m.inverted.empty());
  EXPECT_TRUE(m.string_filters.empty());
  EXPECT_TRUE(m.numeric_filters.empty());
  EXPECT_TRUE(m.bool_filters.empty());
  EXPECT_TRUE(m.word_forms.empty());
}

TEST(PartialIndex, FilterValuesByKindAndType) {
  auto tags = field("tags", FieldType::StringArray);
  auto brand = field("brand", FieldType::String);
  brand.facet = true;
  auto title = field("title", FieldType::String);  // index without facet: postings only
  const auto schema = make_schema(
      {tags, brand, title, field("flags", FieldType::BoolArray), field("score", FieldType::Float64),
       field("nums", FieldType::Int32Array), field("ok", FieldType::Bool)});
  std::vector<schema::TypedDocument> docs;
  // The repeated "a" and the null check two rules at once: the filter lists document 0 once under
  // "a", the posting counts 2, and the null adds nothing to either.
  docs.push_back(make_doc("0", {{0, FieldValue(schema::OptStringList{"a", std::nullopt, "a"})},
                                {1, FieldValue(std::string("Acme Co"))},
                                {2, FieldValue(std::string("Hello"))},
                                {3, FieldValue(std::vector<std::uint8_t>{1, 0})},
                                {4, FieldValue(-0.0)},
                                {5, FieldValue(schema::OptInt32List{1, 2})}}));
  // A missing element belongs to neither list, so document 1 must not show up for flags.
  docs.push_back(make_doc("1", {{3, FieldValue(std::vector<std::uint8_t>{schema::kBoolMissing})},
                                {4, FieldValue(0.0)},
                                {6, FieldValue(false)}}));
  docs.push_back(make_doc("2", {{4, FieldValue(-1.5)}}));
  docs.push_back(make_doc("3", {{4, FieldValue(0.5)}, {6, FieldValue(false)}}));
  PartialIndex p = partial_of(schema, docs, 3);

  ASSERT_TRUE(p.string_values.contains(0));
  EXPECT_EQ(p.string_values.at(0).at("a").cardinality(), 1u);
  // The filter keeps the raw string with its case and space, whereas title's "Hello" is indexed as
  // the term "hello".
  EXPECT_TRUE(p.string_values.at(1).contains("Acme Co"));
  EXPECT_FALSE(p.string_values.contains(2));
  EXPECT_TRUE(p.postings.at(2).contains("hello"));
  EXPECT_EQ(p.postings.at(0).at("a").postings, (std::vector<Posting>{{0, 2}}));
  EXPECT_EQ(p.bool_values.at(3).trues, (DocList{0}));
  EXPECT_EQ(p.bool_values.at(3).falses, (DocList{0}));
  // Every present element of an integer array under its key, like a scalar.
  ASSERT_EQ(p.numeric_values.at(5).size(), 2u);
  EXPECT_EQ(p.numeric_values.at(5).at(1).toString(), "{0}");
  EXPECT_EQ(p.numeric_values.at(5).at(2).toString(), "{0}");
  std::vector<std::int64_t> keys;
  // The map iterates in ascending key order, which the checks by position below depend on.
  for (const auto& [key, docs_of] : p.numeric_values.at(4)) keys.push_back(key);
  // -1.5, -0.0, 0.0 and 0.5 give four keys: the two zeros compare equal as doubles but are filed
  // apart, on adjacent keys, so key order still follows numeric order.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1], -1);                                           // -0.0
  EXPECT_EQ(keys[2], 0);                                            // +0.0
  EXPECT_TRUE(p.numeric_values.at(4).begin()->second.contains(2));  // -1.5 lowest

  MergedIndex m = merge_partial_indexes({std::move(p)}, 4, 3, 7);
  EXPECT_EQ(m.string_filters.at(0).values, (std::vector<std::string>{"a"}));
  // Only false occurs in this field (documents 1 and 3), yet the entry exists with an empty set of
  // trues.
  EXPECT_TRUE(m.bool_filters.at(6).trues.isEmpty());
  EXPECT_EQ(m.bool_filters.at(6).falses.cardinality(), 2u);
  EXPECT_EQ(m.numeric_filters.at(4).size(), 4u);
}

TEST(PartialIndex, WordFormsKeepTheEarliestAnalysis) {
  auto stemmed = field("stemmed", FieldType::Text);
  auto plain = field("plain", FieldType::Text);
  plain.stem = false;
  const auto schema = make_schema({plain, stemmed});
  std::vector<schema::TypedDocument> docs;
  // Document 0 (chunk 0) sees "Running" unstemmed first; later chunks stem it.
  docs.push_back(make_doc("0", {{0, FieldValue(std::string("Running"))}}));
  for (int i = 1; i < 6; ++i) {
    docs.push_back(make_doc(std::to_string(i), {{1, FieldValue(std::string("running runs"))}}));
  }
  PartialIndex p = partial_of(schema, docs, 6);
  // Five later documents map "running" to "run", but the earliest document wins, so the outcome
  // does not hang on which worker finishes first.
  EXPECT_EQ(p.word_forms.at("running"), "running");
  EXPECT_EQ(p.word_forms.at("runs"), "run");
}

TEST(PartialIndex, ChunkingDoesNotChangeTheResult) {
  const auto schema = make_schema({field("t", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta"};
  for (int i = 0; i < 50; ++i) {
    std::string text;
    // Document i gets i % 4 + 1 words starting at word i % 4. Document 5, for example, is "beta
    // gamma".
    for (int w = 0; w <= i % 4; ++w) text += std::string(words[(i + w) % 4]) + " ";
    docs.push_back(make_doc(std::to_string(i), {{0, FieldValue(text)}}));
  }
  // The ordered map makes the comparison independent of the term map's iteration order, while each
  // posting list is still compared in its own order.
  auto flatten = [](const PartialIndex& p) {
    std::map<std::string, std::vector<Posting>> out;
    for (const auto& [term, e] : p.postings.at(0)) out[term] = e.postings;
    return out;
  };
  const PartialIndex one = partial_of(schema, docs, 1);
  // 50 documents do not divide evenly by 7, so the chunks cannot all be the same size.
  const PartialIndex seven = partial_of(schema, docs, 7);
  EXPECT_EQ(flatten(one), flatten(seven));
  EXPECT_EQ(one.field_lengths.at(0), seven.field_lengths.at(0));
}

// One chunk sees more distinct tokens than its analysis cache keeps, so the cache starts
// over mid-chunk; small chunks never do. Both give the same postings, lengths and forms.
TEST(PartialIndex, AnalysisCacheStartingOverKeepsTheResult) {
  const auto schema = make_schema({field("t", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  for (int i = 0; i < 1100; ++i) {
    std::string text = "Common words running ";
    // The numbers never repeat: document 2 starts at Tok140s. One chunk therefore meets 77,000
    // distinct tokens of this kind, while an even split into 16 leaves each chunk fewer than
    // 5,000.
    for (int j = 0; j < 70; ++j) text += "Tok" + std::to_string(i * 70 + j) + "s ";
    docs.push_back(make_doc(std::to_string(i), {{0, FieldValue(text)}}));
  }
  auto flatten = [](const PartialIndex& p) {
    std::map<std::string, std::vector<Posting>> out;
    for (const auto& [term, e] : p.postings.at(0)) out[term] = e.postings;
    return out;
  };
  const PartialIndex one = partial_of(schema, docs, 1);
  const PartialIndex many = partial_of(schema, docs, 16);
  EXPECT_EQ(flatten(one), flatten(many));
  EXPECT_EQ(one.field_lengths.at(0), many.field_lengths.at(0));
  EXPECT_EQ(one.word_forms, many.word_forms);
  // "running" is in every document, so its stem must be counted both before and after the cache
  // starts over.
  EXPECT_EQ(one.postings.at(0).at("run").postings.size(), 1100u);
}

TEST(BumpArena, ResetKeepsOnlyTheNewestBlock) {
  BumpArena arena(16);
  // The view points into the arena's first block, which reset() drops, so it has to be read before
  // then.
  const std::string_view a = arena.copy("0123456789");
  EXPECT_EQ(a, "0123456789");
  arena.copy("abcdefghij");  // does not fit: new block
  // 40 bytes exceed the 16-byte block size, so the string gets a third block large enough to hold
  // it.
  arena.copy(std::string(40, 'x'));
  EXPECT_EQ(arena.block_count(), 3u);
  arena.reset();
  EXPECT_EQ(arena.block_count(), 1u);
  EXPECT_EQ(arena.copy("fresh"), "fresh");
}

}  // namespace
}  // namespace halvex::builder
