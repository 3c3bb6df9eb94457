// Presets: JSON forms and messages, apply_preset, and the registry's saved changes.
#include "search/preset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/preset_registry.hpp"

namespace halvex::search {
namespace {

// Parses the text with read_json_text, whose callback fills p through read_preset. A failure of
// either comes back as the error, with its message untouched for the tests to compare.
Result<Preset> read(std::string_view text, PresetIdRule rule = PresetIdRule::Required) {
  Preset p;
  auto st = common::read_json_text(text, common::kRequestText,
                                   [&](common::JsonCursor& c) { return read_preset(c, p, rule); });
  if (!st) return fail(st.error());
  return p;
}

TEST(Preset, JsonForms) {
  struct Case {
    const char* in;
    const char* out;  // the compact form written back
  };
  // Keys come back sorted and the last of two equal keys wins. A searches array made up of objects
  // is a form of its own that drops its sibling q. With a non-object element, as in [{"q":"a"},2],
  // or with a string, the value stays a plain object and keeps its members. The two-element array
  // gives id and value by position.
  const Case cases[] = {
      {R"({"id":"p","value":{"sort_by":"a:desc","per_page":5}})",
       R"({"id":"p","value":{"per_page":5,"sort_by":"a:desc"}})"},
      {R"({"value":{"searches":[{"q":"a"}],"q":"b"},"id":"p","x":1})",
       R"({"id":"p","value":{"searches":[{"q":"a"}]}})"},
      {R"({"id":"p","value":{"searches":[]}})", R"({"id":"p","value":{"searches":[]}})"},
      {R"({"id":"p","value":{"searches":"x","q":"b"}})",
       R"({"id":"p","value":{"q":"b","searches":"x"}})"},
      {R"({"id":"p","value":{"searches":[{"q":"a"},2]}})",
       R"({"id":"p","value":{"searches":[{"q":"a"},2]}})"},
      {R"({"id":"p","value":{"searches":[{}],"searches":[3]}})",
       R"({"id":"p","value":{"searches":[3]}})"},
      {R"({"id":"p","value":{"a":1,"a":2}})", R"({"id":"p","value":{"a":2}})"},
      {R"({"id":"p","value":{}})", R"({"id":"p","value":{}})"},
      {R"(["p",{"q":"x"}])", R"({"id":"p","value":{"q":"x"}})"},
  };
  for (const Case& c : cases) {
    auto p = read(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().message;
    EXPECT_EQ(preset_json(*p), c.out) << c.in;
  }
  // single() gives null for the searches form, which is how a caller can tell it from one set of
  // parameters.
  EXPECT_TRUE(read(R"({"id":"p","value":{"searches":[{}]}})")->value.single() == nullptr);
}

TEST(Preset, Refusals) {
  struct Case {
    const char* in;
    PresetIdRule rule;
    const char* message;
  };
  // The column tells how far the reader had come. An array is refused at its opening bracket,
  // column 19, and null after its last letter, column 22. A missing field shows only at the
  // closing brace, and a duplicate one at the end of the second key, column 14.
  const Case cases[] = {
      {R"({"id":"p","value":[1]})", PresetIdRule::Required,
       "value: data did not match any variant of untagged enum PresetValue at line 1 column 19"},
      {R"({"id":"p","value":null})", PresetIdRule::Required,
       "value: data did not match any variant of untagged enum PresetValue at line 1 column 22"},
      {R"({"value":{}})", PresetIdRule::Required, "missing field `id` at line 1 column 12"},
      {R"({"id":"p"})", PresetIdRule::Optional, "missing field `value` at line 1 column 10"},
      {R"({"id":1,"value":{}})", PresetIdRule::Optional,
       "id: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":"a","id":"b","value":{}})", PresetIdRule::Required,
       "duplicate field `id` at line 1 column 14"},
      {R"(["p"])", PresetIdRule::Required,
       "invalid length 1, expected struct Preset with 2 elements at line 1 column 5"},
      {R"("p")", PresetIdRule::Required,
       "invalid type: string \"p\", expected struct Preset at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto p = read(c.in, c.rule);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().message, c.message) << c.in;
  }
  // A PUT body may leave the id out or null.
  EXPECT_TRUE(read(R"({"value":{}})", PresetIdRule::Optional));
  EXPECT_TRUE(read(R"({"id":null,"value":{}})", PresetIdRule::Optional));
}

// Wraps the value in a complete preset so that it passes through the same reader as a real one,
// and returns only the value.
PresetValue single(std::string_view json) {
  auto p = read(std::string(R"({"id":"p","value":)") + std::string(json) + "}");
  EXPECT_TRUE(p) << json;
  return p->value;
}

TEST(ApplyPreset, FillsOnlyWhatTheRequestLeavesOpen) {
  const PresetValue v = single(
      R"({"q":"shoes","per_page":20,"page":3,"filter_by":"a:1","sort_by":"n:asc","facet_by":"f",
          "group_by":"g","group_limit":4,"group_missing_values":false,"stopwords":"s",
          "synonym_sets":"y","max_facet_values":7,"highlight_affix_num_tokens":2,
          "highlight_start_tag":"<b>","highlight_end_tag":"</b>","text_match_type":"sum_score",
          "facet_query":"f:x","highlight_fields":"h","query_by":"other","prefix":false})");
  SearchRequest r;
  // A q of "*" counts as left open and takes the preset's "shoes". query_by is filled in, so it
  // keeps "title" although the preset names "other".
  r.q = "*";
  r.query_by = {"title"};
  apply_preset(r, v);
  EXPECT_EQ(r.q, "shoes");
  EXPECT_EQ(r.per_page, 20u);
  EXPECT_EQ(r.page, 3u);
  EXPECT_EQ(r.filter_by, "a:1");
  EXPECT_EQ(r.sort_by, "n:asc");
  EXPECT_EQ(r.facet_by, "f");
  EXPECT_EQ(r.group_by, "g");
  EXPECT_EQ(r.group_limit, 4u);
  EXPECT_EQ(r.group_missing_values, false);
  EXPECT_EQ(r.stopwords, "s");
  EXPECT_EQ(r.synonym_sets, "y");
  EXPECT_EQ(r.max_facet_values, 7u);
  EXPECT_EQ(r.highlight_affix_num_tokens, 2u);
  EXPECT_EQ(r.highlight_start_tag, "<b>");
  EXPECT_EQ(r.highlight_end_tag, "</b>");
  EXPECT_EQ(r.text_match_type, "sum_score");
  EXPECT_EQ(r.facet_query, "f:x");
  EXPECT_EQ(r.highlight_fields, "h");
  EXPECT_EQ(r.query_by, std::vector<std::string>{"title"});
  EXPECT_FALSE(r.prefix);

  // Here the request sets its own values, with 11 and 2 chosen to differ from the defaults of 10
  // and 1. They win over the preset, while sort_by, left open, is still taken from it.
  SearchRequest own;
  own.q = "boots";
  own.per_page = 11;
  own.page = 2;
  own.filter_by = "mine";
  apply_preset(own, v);
  EXPECT_EQ(own.q, "boots");
  EXPECT_EQ(own.per_page, 11u);
  EXPECT_EQ(own.page, 2u);
  EXPECT_EQ(own.filter_by, "mine");
  EXPECT_EQ(own.sort_by, "n:asc");
}

TEST(ApplyPreset, TakesOnlyValuesOfTheirTypeAndKeepsThePagingRanges) {
  struct Case {
    const char* value;
    std::uint64_t per_page;
    std::uint64_t page;
  };
  // A string, a fraction or a negative number is not taken, and the defaults 10 and 1 stay.
  // Unsigned integers are brought into 1 to 250 for per_page and 1 to 1000 for page, so 5000
  // becomes 250 and 0 becomes 1. The searches form fills in nothing.
  const Case cases[] = {
      {R"({"per_page":"20"})", 10, 1},
      {R"({"per_page":20.0})", 10, 1},
      {R"({"per_page":-1})", 10, 1},
      {R"({"per_page":5000,"page":0})", 250, 1},
      {R"({"per_page":0,"page":5000})", 1, 1000},
      {R"({"per_page":18446744073709551615,"page":18446744073709551615})", 250, 1000},
      {R"({"searches":[{"per_page":20}]})", 10, 1},
  };
  for (const Case& c : cases) {
    SearchRequest r;
    apply_preset(r, single(c.value));
    EXPECT_EQ(r.per_page, c.per_page) << c.value;
    EXPECT_EQ(r.page, c.page) << c.value;
  }
  SearchRequest r;
  // The same holds for other types: a number for q, a string for a boolean and a fraction for
  // group_limit each leave the request's field as it was.
  apply_preset(r, single(R"({"q":5,"group_missing_values":"true","group_limit":1.5})"));
  EXPECT_EQ(r.q, "");
  EXPECT_FALSE(r.group_missing_values);
  EXPECT_FALSE(r.group_limit);
}

TEST(PresetRegistry, ChangesArePublishedOnlyOnceSaved) {
  PresetRegistry registry;
  std::vector<Preset> saved;
  // This saver records the complete list it is handed, which is the state the registry is about to
  // publish, and not just the changed preset.
  auto ok = [&](const std::vector<Preset>& next) -> Status {
    saved = next;
    return {};
  };
  auto broken = [](const std::vector<Preset>&) -> Status {
    return fail(ErrorKind::Io, "Failed to persist presets: disk full");
  };
  ASSERT_TRUE(registry.upsert({"a", single(R"({"q":"x"})")}, ok));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].id, "a");

  // Replacing an existing preset fails with the saver's own message, and get() still returns the
  // old value. The same goes for the new id below, which must not appear at all.
  auto failed = registry.upsert({"a", single(R"({"q":"y"})")}, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to persist presets: disk full");
  EXPECT_EQ(registry.get("a")->value, single(R"({"q":"x"})"));
  EXPECT_FALSE(registry.upsert({"b", single("{}")}, broken));
  EXPECT_FALSE(registry.get("b"));

  EXPECT_FALSE(registry.remove("a", broken));
  EXPECT_TRUE(registry.get("a"));
  // The outer result tells whether the removal failed, the inner bool whether the preset existed.
  // An unknown id gives success with false even with the broken saver, so a removal that changes
  // nothing does not depend on saving.
  auto missing = registry.remove("zz", broken);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto removed = registry.remove("a", ok);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(registry.list().empty());
}

}  // namespace
}  // namespace halvex::search
