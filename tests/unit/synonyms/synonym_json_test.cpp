// Synonym sets: JSON forms and messages, and the registry's saved item and set changes.
#include "synonyms/synonym_json.hpp"

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::synonyms {
namespace {

// Parses a whole request text into a set. The set is handed back only when the read succeeds;
// otherwise the reader's error is passed on unchanged, so tests can compare its message.
Result<SynonymSet> read_set(std::string_view text) {
  SynonymSet s;
  auto st = common::read_json_text(text, common::kRequestText,
                                   [&](common::JsonCursor& c) { return read_synonym_set(c, s); });
  if (!st) return fail(st.error());
  return s;
}

// Like `read_set`, for a single item. The rule decides whether an item without an id is accepted.
Result<SynonymItem> read_item(std::string_view text, ItemIdRule rule = ItemIdRule::Required) {
  SynonymItem item;
  auto st = common::read_json_text(text, common::kRequestText, [&](common::JsonCursor& c) {
    return read_synonym_item(c, item, rule);
  });
  if (!st) return fail(st.error());
  return item;
}

TEST(SynonymJson, SetForms) {
  struct Case {
    const char* in;
    const char* single;
    const char* listed;
  };
  // Each input is written in two forms that differ in member order: the listed form sorts its keys
  // by name, so `items` precedes `name`. The second case shows that a missing set name becomes
  // empty, null members are left out and unknown ones dropped. The third mixes arrays with an
  // object and keeps both the repeated synonym and the repeated id.
  const Case cases[] = {
      {R"({"name":"s","items":[{"symbols_to_index":["+"],"locale":"en","root":"x","synonyms":["x","y"],"id":"a"}]})",
       R"({"name":"s","items":[{"id":"a","synonyms":["x","y"],"root":"x","locale":"en","symbols_to_index":["+"]}]})",
       R"({"items":[{"id":"a","locale":"en","root":"x","symbols_to_index":["+"],"synonyms":["x","y"]}],"name":"s"})"},
      {R"({"items":[{"id":"","synonyms":[],"root":null,"locale":null,"symbols_to_index":null,"x":1}]})",
       R"({"name":"","items":[{"id":"","synonyms":[]}]})",
       R"({"items":[{"id":"","synonyms":[]}],"name":""})"},
      {R"(["n",[["a",["b","b"],null,null,null],{"id":"a","synonyms":[]}]])",
       R"({"name":"n","items":[{"id":"a","synonyms":["b","b"]},{"id":"a","synonyms":[]}]})",
       R"({"items":[{"id":"a","synonyms":["b","b"]},{"id":"a","synonyms":[]}],"name":"n"})"},
  };
  for (const Case& c : cases) {
    auto s = read_set(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message;
    common::JsonWriter w;
    write_synonym_set(w, *s);
    EXPECT_EQ(w.take(), c.single) << c.in;
    // The same writer serves again: `take` has handed over the first text, so this one starts from
    // nothing.
    write_synonym_set_listed(w, *s);
    EXPECT_EQ(w.take(), c.listed) << c.in;
  }
}

TEST(SynonymJson, Refusals) {
  // Errors inside an item are prefixed with its place in the list, and a wrong type for the list
  // itself with the member's name. The column is where reading stopped: the second `items` key
  // ends at column 19, so a duplicate is refused at its key, before its value is read.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"s"})", "missing field `items` at line 1 column 12"},
      {R"({"items":[{"id":"a"}]})", "items[0]: missing field `synonyms` at line 1 column 20"},
      {R"({"items":[["a",[]]]})",
       "items[0]: invalid length 2, expected struct SynonymItem with 5 elements at line 1 column "
       "18"},
      {R"({"items":[["a",[],null,null,null,1]]})",
       "items[0]: trailing characters at line 1 column 34"},
      {R"({"items":{}})", "items: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"items":[],"items":[]})", "duplicate field `items` at line 1 column 19"},
      {R"(["s"])",
       "invalid length 1, expected struct SynonymSet with 2 elements at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected struct SynonymSet at line 1 column 4"},
      {R"({"items":[3]})",
       "items[0]: invalid type: integer `3`, expected struct SynonymItem at line 1 column 11"},
  };
  for (const auto& [in, message] : cases) {
    auto s = read_set(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().message, message) << in;
  }
  EXPECT_FALSE(read_item(R"({"synonyms":[]})"));
  EXPECT_TRUE(read_item(R"({"synonyms":[]})", ItemIdRule::Optional));
  EXPECT_TRUE(read_item(R"({"id":null,"synonyms":[]})", ItemIdRule::Optional));
  // The optional rule lets the id be missing or null, but a value of another type is still
  // refused.
  EXPECT_FALSE(read_item(R"({"id":1,"synonyms":[]})", ItemIdRule::Optional));
}

// Builds an item without root, locale or symbols.
SynonymItem item(std::string id, std::vector<std::string> synonyms) {
  return SynonymItem{std::move(id), std::move(synonyms), std::nullopt, std::nullopt, std::nullopt};
}

// Lists a set's items in stored order as id and first synonym, such as `x=4`. The set must exist
// and its items must have at least one synonym, since neither is checked here.
std::vector<std::string> ids_of(const SynonymRegistry& r, std::string_view set) {
  std::vector<std::string> out;
  const auto stored = r.get_set(set);
  for (const SynonymItem& i : stored->items) out.push_back(i.id + "=" + i.synonyms[0]);
  return out;
}

TEST(SynonymRegistryChanges, ItemsReplacedInPlaceAppendedAndRemovedByEveryCopy) {
  SynonymRegistry r;
  std::size_t saves = 0;
  auto ok = [&](const std::vector<SynonymSet>&) -> Status {
    ++saves;
    return {};
  };
  // A set may be stored with a repeated id; the two copies of `x` differ in their synonym so that
  // the steps below can tell them apart.
  ASSERT_TRUE(r.upsert_set({"s", {item("x", {"1"}), item("y", {"2"}), item("x", {"3"})}}, ok));
  // Replaces the first `x` where it stands and leaves the later copy at 3. The result is true here
  // and for the appended `z` alike, so it tells that the set was found, not that an item was
  // replaced.
  EXPECT_EQ(r.upsert_item("s", item("x", {"4"}), ok).value(), true);
  EXPECT_EQ(r.upsert_item("s", item("z", {"5"}), ok).value(), true);
  EXPECT_EQ(ids_of(r, "s"), (std::vector<std::string>{"x=4", "y=2", "x=3", "z=5"}));
  // Unlike the upsert, a delete takes out both copies of `x`.
  EXPECT_EQ(r.delete_item("s", "x", ok).value(), true);
  EXPECT_EQ(ids_of(r, "s"), (std::vector<std::string>{"y=2", "z=5"}));

  // Nothing found: nothing saved.
  const std::size_t before = saves;
  // An item does not create its set: the result is a plain false, not an error, and the set stays
  // absent.
  EXPECT_EQ(r.upsert_item("nope", item("a", {"b"}), ok).value(), false);
  EXPECT_FALSE(r.get_set("nope"));
  EXPECT_EQ(r.delete_item("s", "x", ok).value(), false);
  EXPECT_EQ(r.delete_item("nope", "x", ok).value(), false);
  EXPECT_EQ(r.delete_set("nope", ok).value(), false);
  EXPECT_EQ(saves, before);
}

TEST(SynonymRegistryChanges, AFailedSaveChangesNeitherTheSetsNorTheLookups) {
  SynonymRegistry r;
  auto ok = [](const std::vector<SynonymSet>&) -> Status { return {}; };
  auto broken = [](const std::vector<SynonymSet>&) -> Status {
    return fail(ErrorKind::Io, "Failed to persist synonyms: read-only");
  };
  ASSERT_TRUE(r.upsert_set({"s", {item("1", {"car", "auto"})}}, ok));
  // With no root given, looking up one word yields the others of its item, without the word
  // itself.
  EXPECT_EQ(r.synonyms_of("car"), std::vector<std::string>{"auto"});
  EXPECT_EQ(r.set_lookup("s")->at("car"), std::vector<std::string>{"auto"});

  // Had any of these four changes been published despite its failed save, `car` would map to
  // `truck` or to nothing in the checks that follow.
  EXPECT_FALSE(r.upsert_set({"s", {item("1", {"car", "truck"})}}, broken));
  EXPECT_FALSE(r.upsert_item("s", item("1", {"car", "truck"}), broken));
  EXPECT_FALSE(r.delete_item("s", "1", broken));
  EXPECT_FALSE(r.delete_set("s", broken));
  EXPECT_EQ(r.synonyms_of("car"), std::vector<std::string>{"auto"});
  EXPECT_EQ(r.set_lookup("s")->at("car"), std::vector<std::string>{"auto"});

  // A published change reaches both lookups at once.
  ASSERT_TRUE(r.upsert_item("s", item("1", {"car", "truck"}), ok));
  EXPECT_EQ(r.synonyms_of("car"), std::vector<std::string>{"truck"});
  EXPECT_EQ(r.set_lookup("s")->at("car"), std::vector<std::string>{"truck"});
  ASSERT_TRUE(r.delete_set("s", ok));
  EXPECT_TRUE(r.synonyms_of("car").empty());
  // A deleted set has no lookup table at all, while the search across sets above gives an empty
  // list.
  EXPECT_EQ(r.set_lookup("s"), nullptr);
}

}  // namespace
}  // namespace halvex::synonyms
