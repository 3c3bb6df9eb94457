// Stop-word sets: JSON forms and messages, lower-casing, the registry and a search's lookup.
#include "search/stopword_set.hpp"

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "search/stopword_lookup.hpp"
#include "search/stopword_registry.hpp"

namespace halvex::search {
namespace {

// Runs the set reader under the JSON text reader, so the messages carry the line and column that
// the refusal table expects. The set is filled through the captured reference and returned only if
// the whole text was read; after a failure the partly filled set is dropped.
Result<StopwordSet> read(std::string_view text, StopwordIdRule rule = StopwordIdRule::Required) {
  StopwordSet s;
  auto st = common::read_json_text(text, common::kRequestText, [&](common::JsonCursor& c) {
    return read_stopword_set(c, s, rule);
  });
  if (!st) return fail(st.error());
  return s;
}

// The two writers differ in key order: the listed form puts `locale` before `stopwords`.
std::string written(const StopwordSet& s, bool listed = false) {
  common::JsonWriter w;
  listed ? write_stopword_set_listed(w, s) : write_stopword_set(w, s);
  return w.take();
}

TEST(StopwordSet, JsonForms) {
  struct Case {
    const char* in;
    const char* out;
    const char* listed;
  };
  // Only exact repeats are removed, so `The`, `the`, `THE`, `the` keeps three words in their first
  // order. A null locale is left out when written, and the unknown key `x` is skipped. The array
  // form gives id, stopwords and locale by position.
  const Case cases[] = {
      {R"({"id":"s","stopwords":["The","the","THE","the"],"locale":"en"})",
       R"({"id":"s","stopwords":["The","the","THE"],"locale":"en"})",
       R"({"id":"s","locale":"en","stopwords":["The","the","THE"]})"},
      {R"({"locale":null,"stopwords":[],"x":[1],"id":"s"})", R"({"id":"s","stopwords":[]})",
       R"({"id":"s","stopwords":[]})"},
      {R"(["s",["a"],null])", R"({"id":"s","stopwords":["a"]})", R"({"id":"s","stopwords":["a"]})"},
  };
  for (const Case& c : cases) {
    auto s = read(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message;
    EXPECT_EQ(written(*s), c.out) << c.in;
    EXPECT_EQ(written(*s, true), c.listed) << c.in;
  }
}

TEST(StopwordSet, Refusals) {
  // A missing field is reported at the closing brace: `{"id":"s"}` is ten characters long, hence
  // column 10. The array form needs all three elements, even though its locale may be null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"s"})", "missing field `stopwords` at line 1 column 10"},
      {R"({"stopwords":[]})", "missing field `id` at line 1 column 16"},
      {R"({"id":"s","stopwords":[1]})",
       "stopwords[0]: invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"id":"s","stopwords":"a"})",
       "stopwords: invalid type: string \"a\", expected a sequence at line 1 column 25"},
      {R"({"id":"s","id":"t","stopwords":[]})", "duplicate field `id` at line 1 column 14"},
      {R"(["s",[]])",
       "invalid length 2, expected struct StopwordSet with 3 elements at line 1 column 8"},
      {"3", "invalid type: integer `3`, expected struct StopwordSet at line 1 column 1"},
  };
  for (const auto& [in, message] : cases) {
    auto s = read(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().message, message) << in;
  }
  // The same text is refused above for its missing id; only the rule differs.
  EXPECT_TRUE(read(R"({"stopwords":[]})", StopwordIdRule::Optional));
}

TEST(StopwordSet, LowerCasesByTheFullMapping) {
  StopwordSet s;
  // The words are assigned directly, so the lower-cased list has to be rebuilt by hand. It comes
  // out sorted and without repeats: six words become four, as the first three all give `the`.
  s.stopwords = {"The", "the", "THE", "ΟΔΟΣ", "İ", "Straße"};
  s.rebuild_lowercase();
  // Final sigma at the end of a word; İ lower-cases to two code points.
  EXPECT_EQ(s.lowercase_stopwords,
            (std::vector<std::string>{"i\xCC\x87", "straße", "the", "οδος"}));
}

TEST(StopwordRegistry, SavedChangesAndTheLookupOfOneSearch) {
  StopwordRegistry registry;
  // These stand in for the step that saves the sets, one succeeding and one failing. The registry
  // calls it with a list of sets and makes the change visible only if it succeeds.
  auto ok = [](const std::vector<StopwordSet>&) -> Status { return {}; };
  auto broken = [](const std::vector<StopwordSet>&) -> Status {
    return fail(ErrorKind::Io, "Failed to persist stopwords: no room");
  };
  ASSERT_TRUE(registry.upsert(*read(R"({"id":"s","stopwords":["The","A"]})"), ok));
  // The failed save must leave the earlier words in place, which the next line reads back.
  EXPECT_FALSE(registry.upsert(*read(R"({"id":"s","stopwords":["x"]})"), broken));
  EXPECT_EQ(registry.lowercase_words("s"), (std::vector<std::string>{"a", "the"}));

  SearchRequest r;
  r.stopwords = "s";
  const StopwordLookup lookup = make_stopword_lookup(registry, r);
  // The words are taken when the lookup is made: a later change does not reach this search.
  ASSERT_TRUE(registry.upsert(*read(R"({"id":"s","stopwords":["z"]})"), ok));
  EXPECT_EQ(lookup("s"), (std::vector<std::string>{"a", "the"}));
  r.stopwords = "nope";
  // A name the registry does not hold gives nullopt rather than an empty list. With no name in the
  // request, below, the lookup itself tests false.
  EXPECT_EQ(make_stopword_lookup(registry, r)("nope"), std::nullopt);
  r.stopwords.reset();
  EXPECT_FALSE(make_stopword_lookup(registry, r));

  // A failed save keeps the set. A successful remove tells whether there was anything to remove:
  // true the first time, false the second.
  EXPECT_FALSE(registry.remove("s", broken));
  EXPECT_TRUE(registry.get("s"));
  EXPECT_EQ(registry.remove("s", ok).value(), true);
  EXPECT_EQ(registry.remove("s", ok).value(), false);
}

}  // namespace
}  // namespace halvex::search
