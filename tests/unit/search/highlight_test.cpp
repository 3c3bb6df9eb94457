// Highlighting: matched tokens, the stemmed-field rule, snippet windows, arrays and tags.
#include "search/highlight.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "common/json_write.hpp"
#include "schema/typed_document.hpp"
#include "search/snippet.hpp"
#include "unit/search/test_schema.hpp"

namespace halvex::search {
namespace {

// Runs the highlighter from single strings up to whole documents and compares the exact marked
// text. The string cases go through one helper that turns a result into plain text, so a missing
// highlight and a missing snippet can be told apart in a table. Long inputs are generated as
// numbered words, which lets an expected window be read off by word position. The document case
// then feeds text, array and integer fields through the same code and checks both JSON forms.
// Field selection and the merging of byte ranges are tested on their own at the end.
constexpr std::uint16_t kTitle = 0, kTags = 1, kBody = 11;  // title stems, body does not

HighlightField plain(std::string_view name = "body") { return {name, false}; }
// The second member is the stemming flag; the field name alone does not switch stemming on, so a
// test can pair either name with either rule.
HighlightField stemmed(std::string_view name = "title") { return {name, true}; }

// "w0 w1 ... w{n-1}" with the words at `hits` replaced by "apple".
std::string words(std::size_t n, std::initializer_list<std::size_t> hits) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += std::find(hits.begin(), hits.end(), i) != hits.end() ? "apple" : "w" + std::to_string(i);
  }
  return out;
}

std::string marked(std::size_t n, std::initializer_list<std::size_t> hits) {
  std::string out = words(n, hits);
  // Each step skips the 18 bytes of "<mark>apple</mark>" (6 + 5 + 7). A smaller step could find
  // the "apple" inside the tags just written and wrap it again without end.
  for (std::size_t p = 0; (p = out.find("apple", p)) != std::string::npos; p += 18) {
    out.replace(p, 5, "<mark>apple</mark>");
  }
  return out;
}

std::string snippet_of(std::string_view text, const HighlightField& f, const QueryTermSet& terms,
                       const HighlightOptions& o = {}) {
  const auto h = highlight_text(text, f, terms, o);
  return h ? h->snippet.value_or("<no snippet>") : "<none>";
}

TEST(HighlightText, SnippetsAndWindows) {
  const QueryTermSet apple = {"apple"};
  struct Case {
    std::string text;
    std::string expected;
  };
  // The generated texts pin the default limits: 29 words are shown whole, 30 are cut. The window
  // runs from four words before the first hit to four after the last and keeps everything between.
  // Hits at 10 and 12 give words 6 to 16; hits at 4 and 25 of 30 give 0 to 29, the full text, so
  // no "..." is added; hits at 5 and 24 give 1 to 28, cut on both sides.
  const Case cases[] = {
      {"", "<none>"},
      {"pear and plum", "<none>"},
      {"Apple pie and apple tart", "<mark>Apple</mark> pie and <mark>apple</mark> tart"},
      {"<b>a & apple</b>", "<b>a & <mark>apple</mark></b>"},  // nothing is escaped
      {"  ÄPPLE? apple!", "  <mark>ÄPPLE</mark>? <mark>apple</mark>!"},
      {"Äpple", "<mark>Äpple</mark>"},      // folded to ASCII for the comparison, shown as stored
      {words(29, {28}), marked(29, {28})},  // under the threshold: whole
      {words(100, {10, 12}),
       "...w6 w7 w8 w9 <mark>apple</mark> w11 <mark>apple</mark> w13 w14 w15 w16..."},
      {words(30, {0}), "<mark>apple</mark> w1 w2 w3 w4..."},
      {words(30, {29}), "...w25 w26 w27 w28 <mark>apple</mark>"},
      {words(30, {4, 25}), marked(30, {4, 25})},  // the window reaches both ends
      {words(30, {5, 24}),
       "...w1 w2 w3 w4 <mark>apple</mark> w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 "
       "w20 w21 w22 w23 <mark>apple</mark> w25 w26 w27 w28..."},
  };
  for (const Case& c : cases) EXPECT_EQ(snippet_of(c.text, plain(), apple), c.expected) << c.text;
  EXPECT_EQ(snippet_of("apple", plain(), {}), "<none>");  // no query terms
}

TEST(HighlightText, MatchedTokensAreDistinctInFirstAppearanceOrder) {
  const auto h = highlight_text("Apple apple APPLE apple", plain(), {"apple"}, {});
  ASSERT_TRUE(h);
  // Matching ignores case, but duplicates are dropped by stored spelling: the fourth word repeats
  // the second and adds nothing, while "APPLE" stays as a third entry.
  EXPECT_EQ(boost::json::serialize(h->matched_tokens), R"(["Apple","apple","APPLE"])");
  EXPECT_EQ(h->field, "body");
  // The full value is filled only for fields named in the options, and the default options name
  // none.
  EXPECT_FALSE(h->value);
  EXPECT_FALSE(h->snippets || h->values || h->indices);
}

// ASCII tokens are passed over by their first byte and, in unstemmed fields, their length
// before any folding: the cases where that test must let a token through.
TEST(HighlightText, TokensPassedOverOnlyWhenNoTermCanMatch) {
  const std::string long_term(70, 'z');
  // Both tokens begin with the same letter as the long term once case is ignored, so only their
  // lengths, 70 and 66, tell them apart.
  const std::string long_text = std::string(70, 'Z') + " " + std::string(66, 'z');
  const QueryTermSet terms = {"apple", "kiwi", long_term};
  struct Case {
    std::string text;
    std::string expected;
  };
  // "kiwis" has five letters, the length of "apple", so a length check alone would not rule it out
  // for a term starting with k. The escaped tokens start with a non-ASCII byte and take six bytes
  // against the five of "apple"; neither byte test may reject them, since they fold to a match.
  const Case cases[] = {
      {"APPLE apples kiwis Kiwi", "<mark>APPLE</mark> apples kiwis <mark>Kiwi</mark>"},
      {long_text, "<mark>" + std::string(70, 'Z') + "</mark> " + std::string(66, 'z')},
      {"\xc3\x84pple \xc3\xa4PPLE", "<mark>\xc3\x84pple</mark> <mark>\xc3\xa4PPLE</mark>"},
      {"bapple pear", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(snippet_of(c.text, plain(), terms), c.expected) << c.text;
  // An empty term matches nothing, and does not stop the others from matching.
  EXPECT_EQ(snippet_of("Apple", plain(), {"", "apple"}), "<mark>Apple</mark>");
}

TEST(HighlightText, StemmedFieldRule) {
  const QueryTermSet run = {"run"};
  EXPECT_EQ(snippet_of("Running late", stemmed(), run), "<mark>Running</mark> late");
  // The same text and term as the line above, with only the flag changed: an unstemmed field needs
  // the whole folded token to equal a term.
  EXPECT_EQ(snippet_of("Running late", plain(), run), "<none>");
  // A stemmed field tests only the stem: "run" itself stems to "run" and matches, "runner"
  // stems to "runner" and does not; without the prefix the stemmer is never consulted.
  EXPECT_EQ(snippet_of("runner runs", stemmed(), run), "runner <mark>runs</mark>");
  EXPECT_EQ(snippet_of("ran", stemmed(), run), "<none>");
  // Short terms are their own prefix.
  EXPECT_EQ(snippet_of("Go going", stemmed(), {"go"}), "<mark>Go</mark> <mark>going</mark>");
}

TEST(HighlightText, TagsAffixAndFullValue) {
  // Affix 1 and threshold 3: the five-word text is over the threshold, so the snippet keeps one
  // word on each side of the hit. The field list is split at commas and trimmed.
  HighlightOptions o = make_highlight_options(1, "[", "]", 3, "body, other");
  EXPECT_EQ(snippet_of("a b apple c d", plain(), {"apple"}, o), "...b [apple] c...");
  const auto h = highlight_text("a b apple c d", plain(), {"apple"}, o);
  ASSERT_TRUE(h && h->value);
  // The full value carries the same tags as the snippet but ignores the window.
  EXPECT_EQ(*h->value, "a b [apple] c d");
  EXPECT_FALSE(highlight_text("apple", plain("title"), {"apple"}, o)->value);
  // Unset numbers fall back to the defaults, so hit 20 of 40 words shows words 16 to 24. A trimmed
  // "*" asks for the full value of every field, hence "title" gets one below.
  o = make_highlight_options(std::nullopt, "", "", std::nullopt, " * ");
  EXPECT_EQ(snippet_of(words(40, {20}), plain(), {"apple"}, o),
            "...w16 w17 w18 w19 apple w21 w22 w23 w24...");
  EXPECT_TRUE(highlight_text("apple", plain("title"), {"apple"}, o)->value);
  // A huge affix takes the whole text without "...".
  o = make_highlight_options(std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt,
                             1, std::nullopt);
  // Three words exceed the threshold of 1, so the window is really computed. The hit is word 1,
  // and adding the largest 64-bit number to it would wrap to 0, so the end must be clamped rather
  // than summed blindly.
  EXPECT_EQ(snippet_of("x apple y", plain(), {"apple"}, o), "x <mark>apple</mark> y");
}

schema::TypedDocument document() {
  schema::TypedDocument doc;
  // Ids and values pair up by position, so both lists must stay the same length and in the same
  // order.
  doc.field_ids = {kTitle, kTags, 2, kBody};
  doc.values = {schema::FieldValue(std::string("Running shoes")),
                schema::FieldValue(schema::OptStringList{std::nullopt, "red apple", "green",
                                                         "apple pie and apple"}),
                schema::FieldValue(std::int64_t{5}),
                schema::FieldValue(std::string("plain apple"))};
  return doc;
}

TEST(HighlightDocument, FieldsArraysAndObject) {
  const auto& schema = testing::test_schema();
  const QueryTermSet terms = {"apple", "appl", "run"};  // tags and title stem, body does not
  // Field 2 holds an integer and field 9 is not in the document; both are passed over without an
  // entry. The remaining three come back in this requested order, not in document order.
  const std::uint16_t fields[] = {kBody, 2, 9, kTags, kTitle};
  HighlightOptions o;
  o.full_fields = StringSet{"tags"};
  const auto entries = highlight_document(document(), schema, terms, fields, o);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].field, "body");
  EXPECT_EQ(entries[1].field, "tags");
  EXPECT_EQ(entries[2].field, "title");
  const HitHighlight& tags = entries[1];
  EXPECT_FALSE(tags.snippet || tags.value);
  // Indices count positions in the stored array, including the null at 0 and the unmatched "green"
  // at 2. Snippets, values and matched tokens run parallel to them.
  EXPECT_EQ(tags.indices, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(tags.snippets,
            (std::vector<std::string>{"red <mark>apple</mark>",
                                      "<mark>apple</mark> pie and <mark>apple</mark>"}));
  // Each element is short enough to be shown whole, so its snippet equals its full value.
  EXPECT_EQ(tags.values, tags.snippets);
  EXPECT_EQ(boost::json::serialize(tags.matched_tokens), R"([["apple"],["apple"]])");

  common::JsonWriter w;
  // The writer emits its members in a fixed order and leaves out the unset single snippet and
  // value.
  write_hit_highlight(w, tags);
  EXPECT_EQ(w.take(),
            R"({"field":"tags","snippets":["red <mark>apple</mark>","<mark>apple</mark> pie and )"
            R"(<mark>apple</mark>"],"values":["red <mark>apple</mark>","<mark>apple</mark> pie )"
            R"(and <mark>apple</mark>"],"indices":[1,3],"matched_tokens":[["apple"],["apple"]]})");

  common::JsonWriter obj;
  // The object form is keyed by field name instead of carrying a "field" member, and the expected
  // members are in alphabetical order.
  obj.value(boost::json::value(highlights_to_object(entries)));
  EXPECT_EQ(obj.take(),
            R"({"body":{"matched_tokens":["apple"],"snippet":"plain <mark>apple</mark>"},)"
            R"("tags":{"indices":[1,3],"matched_tokens":[["apple"],["apple"]],"snippets":["red )"
            R"(<mark>apple</mark>","<mark>apple</mark> pie and <mark>apple</mark>"],"values":[)"
            R"("red <mark>apple</mark>","<mark>apple</mark> pie and <mark>apple</mark>"]},)"
            R"("title":{"matched_tokens":["Running"],"snippet":"<mark>Running</mark> shoes"}})");

  EXPECT_TRUE(highlight_document(document(), schema, {}, fields, o).empty());
}

TEST(HighlightFieldIds, NamesOrQueryFields) {
  const auto& schema = testing::test_schema();
  const std::uint16_t query_fields[] = {kTitle, kBody};
  EXPECT_EQ(highlight_field_ids(std::nullopt, schema, query_fields),
            (std::vector<std::uint16_t>{kTitle, kBody}));
  // Names are trimmed, unknown and blank ones are dropped, and the listed order is kept: body (11)
  // comes before tags (1).
  EXPECT_EQ(highlight_field_ids(" body , nope,,tags", schema, query_fields),
            (std::vector<std::uint16_t>{kBody, kTags}));
  // A list with no known name selects nothing; it does not fall back to the query fields as an
  // unset list does.
  EXPECT_TRUE(highlight_field_ids("nope", schema, query_fields).empty());
}

TEST(MarkRanges, MergesAndCopiesBytes) {
  // Ranges are half-open byte offsets in any order. {0, 2} and {1, 4} overlap and become {0, 4};
  // {6, 9} stays apart because bytes 4 and 5 lie between.
  std::vector<MatchRange> r = {{6, 9}, {0, 2}, {1, 4}};
  merge_match_ranges(r);
  EXPECT_EQ(r, (std::vector<MatchRange>{{0, 4}, {6, 9}}));
  EXPECT_EQ(mark_ranges("ab&cd<e>fg", r, "<", ">"), "<ab&c>d<<e>f>g");
  EXPECT_EQ(mark_ranges("abc", {}, "<", ">"), "abc");
}

}  // namespace
}  // namespace halvex::search
