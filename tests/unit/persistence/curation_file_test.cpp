// curation_sets.json and the curation records' JSON forms: reading rules, the three writing
// forms, the load (a later set of a name wins, a broken file moved aside) and the registry's
// saved changes.
#include "persistence/curation_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json_write.hpp"
#include "search/curation_json.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;
using search::CurationItem;
using search::CurationSet;

// Checks the JSON forms of curation items and sets, and the file that keeps a registry's sets. The
// first tests send text through read_item and compare what item_text or the list form writes back.
// The fixture's tests change a CurationRegistry through a saver: the registry hands it the sets as
// they would be after the change, and the saver's result decides whether the change takes hold.
// Loading the file into a second registry then shows whether anything was lost.
Result<CurationItem> read_item(std::string_view text) {
  CurationItem item;
  // The text is read under the rules for request bodies; the callback fills the item through a
  // reference, and it is returned only if the whole read succeeds.
  auto st = common::read_json_text(text, common::kRequestText, [&](common::JsonCursor& c) {
    return search::read_curation_item(c, item);
  });
  if (!st) return fail(st.error());
  return item;
}

std::string item_text(const CurationItem& item) {
  common::JsonWriter w;
  search::write_curation_item(w, item);
  return w.take();
}

TEST(CurationJson, ReadsAndWritesItems) {
  struct Case {
    const char* in;
    const char* out;  // the single-object form written back
  };
  // What the rows show: a missing id reads as empty, an unknown member is dropped, and null counts
  // as absent while an empty array is kept. Metadata members come out sorted, and the last of two
  // equal names wins, so "b" is 3. An array is read by position, so the third element of a rule is
  // its filter_by. The last row is 2^64 - 1, which must stay exact.
  const Case cases[] = {
      {R"({"rule":{}})", R"({"id":"","rule":{}})"},
      {R"({"id":"x","rule":{"tags":[],"query":"q"},"includes":[],"metadata":null,"priority":1})",
       R"({"id":"x","rule":{"query":"q","tags":[]},"includes":[]})"},
      {R"({"id":"x","rule":{},"metadata":{"b":1,"a":{"d":1,"c":2},"b":3}})",
       R"({"id":"x","rule":{},"metadata":{"a":{"c":2,"d":1},"b":3}})"},
      {R"(["x",[null,null,"brand:=a",null],[["d",3]],[["h"]],"f","s","r",true,false,true,-5,9,[1]])",
       R"({"id":"x","rule":{"filter_by":"brand:=a"},"includes":[{"id":"d","position":3}],)"
       R"("excludes":[{"id":"h"}],"filter_by":"f","sort_by":"s","replace_query":"r",)"
       R"("remove_matched_tokens":true,"filter_curated_hits":false,"stop_processing":true,)"
       R"("effective_from_ts":-5,"effective_to_ts":9,"metadata":[1]})"},
      {R"({"id":"x","rule":{},"includes":[{"id":"d","position":18446744073709551615}]})",
       R"({"id":"x","rule":{},"includes":[{"id":"d","position":18446744073709551615}]})"},
  };
  for (const Case& c : cases) {
    auto item = read_item(c.in);
    ASSERT_TRUE(item) << c.in << ": " << item.error().message;
    EXPECT_EQ(item_text(*item), c.out) << c.in;
  }

  // These mark the limits of that tolerance. An id may be missing but not null, and a repeated
  // known member is refused. A position of 1.0 is refused although it is whole, and
  // 9223372036854775808 is one above the largest i64. The last row has 14 elements where an item
  // has 13.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"id":"x"})", "missing field `rule`"},
      {R"({"id":null,"rule":{}})", "invalid type: null, expected a string"},
      {R"({"id":"x","id":"y","rule":{}})", "duplicate field `id`"},
      {R"({"rule":{},"includes":[{"id":"d"}]})", "missing field `position`"},
      {R"({"rule":{},"includes":[{"id":"d","position":-1}]})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"rule":{},"includes":[{"id":"d","position":1.0}]})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"rule":{},"effective_from_ts":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"rule":{},"effective_to_ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"rule":{},"stop_processing":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"rule":[]})", "invalid length 0, expected struct CurationRule with 4 elements"},
      {R"({"rule":{},"excludes":[[]]})",
       "invalid length 0, expected struct CurationExclude with 1 element"},
      {R"({"rule":"x"})", "invalid type: string \"x\", expected struct CurationRule"},
      {R"(["x",{},null,null,null,null,null,null,null,null,null,null,null,null])",
       "trailing characters"},
  };
  for (const auto& [in, message] : refusals) {
    auto item = read_item(in);
    ASSERT_FALSE(item) << in;
    // Looks for the message as a part of the error, which leaves room for other text around it.
    EXPECT_NE(item.error().message.find(message), std::string::npos)
        << in << ": " << item.error().message;
  }
}

// The list form sorts members by name at each level, so "effective_from_ts" comes before "id",
// whereas the single-object form starts with "id". Absent members are left out in both.
TEST(CurationJson, ListFormOrdersMembersByName) {
  auto item = read_item(
      R"({"id":"x","rule":{"query":"q","match":"contains"},"effective_from_ts":1,"excludes":[]})");
  ASSERT_TRUE(item);
  CurationSet set{"s", "d", {*item}};
  EXPECT_EQ(common::write_json(search::curation_set_json_value(set)),
            R"({"description":"d","items":[{"effective_from_ts":1,"excludes":[],"id":"x",)"
            R"("rule":{"match":"contains","query":"q"}}],"name":"s"})");
}

// Gives each test an empty directory of its own, with helpers that write and read
// curation_sets.json as raw bytes.
class CurationFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("curation_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so a test starts without
    // a file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) {
    std::ofstream(dir_ / "curation_sets.json", std::ios::binary) << text;
  }
  std::string read() {
    std::ifstream in(dir_ / "curation_sets.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Takes the complete set list and not a single change, so each save replaces the content of the
  // whole file.
  Status save(std::span<const CurationSet* const> next) { return save_curation_sets(dir_, next); }

  fs::path dir_;
};

TEST_F(CurationFileTest, ChangesAreSavedByNameAndLoadBack) {
  search::CurationRegistry registry;
  auto saver = [&](auto next) { return save(next); };
  // Added out of order on purpose. The order expected below is by byte value: "B" (0x42) comes
  // before "a" (0x61), and "a" before the longer "ab".
  for (const char* name : {"b", "a", "ab", "B"}) {
    ASSERT_TRUE(registry.upsert_set(CurationSet{name, std::nullopt, {}}, saver));
  }
  auto item = read_item(R"({"id":"i","rule":{"query":"q"},"includes":[],"metadata":{"k":1}})");
  ASSERT_TRUE(item);
  ASSERT_TRUE(*registry.upsert_item("a", *item, saver));
  // A set that does not exist is no error: the call succeeds and holds false. The outer result
  // tells whether the call failed, the inner value whether the set was found.
  EXPECT_FALSE(*registry.upsert_item("none", *item, saver));
  std::vector<std::string> names;
  for (const CurationSet& s : registry.list_sorted()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
  const std::string text = read();
  // Compares the start of the file exactly, up to the third set, and so fixes the two-space
  // indent, the set order and the member order. Here "name" comes before "items", unlike in the
  // list form.
  EXPECT_EQ(text.substr(0, text.find("\"ab\"")),
            "[\n  {\n    \"name\": \"B\",\n    \"items\": []\n  },\n  {\n    \"name\": \"a\",\n"
            "    \"items\": [\n      {\n        \"id\": \"i\",\n        \"rule\": {\n"
            "          \"query\": \"q\"\n        },\n        \"includes\": [],\n"
            "        \"metadata\": {\n          \"k\": 1\n        }\n      }\n    ]\n  },\n"
            "  {\n    \"name\": ");

  search::CurationRegistry loaded;
  auto load = load_curation_sets(dir_, loaded);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->count, 4u);
  // The loaded registry must equal the one that wrote the file, item and metadata included.
  EXPECT_EQ(loaded.list_sorted(), registry.list_sorted());

  // Each deletion saves again, and the last one leaves an empty array rather than no file.
  for (const char* name : {"b", "a", "ab", "B"}) ASSERT_TRUE(*registry.delete_set(name, saver));
  EXPECT_EQ(read(), "[]");
}

TEST_F(CurationFileTest, LaterSetOfANameWinsAndABrokenFileIsMovedAside) {
  // The file gives "s" twice, first as an object and then as an array of name, description and
  // items, so this also shows that the file may hold the array form.
  write(
      R"([{"name":"s","items":[]},["s","second",[["i",{},null,null,null,null,null,null,null,null,null,null,null]]]])");
  search::CurationRegistry registry;
  ASSERT_TRUE(load_curation_sets(dir_, registry));
  auto s = registry.find("s");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->set().description, "second");
  ASSERT_EQ(s->set().items.size(), 1u);

  // A set without "items" cannot be read. The load still succeeds: it leaves the registry empty,
  // moves the file away and reports the new path in quarantined_to.
  write(R"([{"name":"s"}])");
  search::CurationRegistry empty;
  auto load = load_curation_sets(dir_, empty);
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->quarantined_to.empty());
  EXPECT_TRUE(empty.list_sorted().empty());
  EXPECT_FALSE(fs::exists(dir_ / "curation_sets.json"));
}

TEST_F(CurationFileTest, AFailedSaveChangesNothing) {
  search::CurationRegistry registry;
  // Reports success without writing, since this test is about the registry's memory and not the
  // file.
  auto ok = [](auto) -> Status { return {}; };
  auto failing = [](auto) -> Status { return fail(Error{ErrorKind::Io, "disk full"}); };
  auto item = read_item(R"({"id":"i","rule":{}})");
  ASSERT_TRUE(item);
  ASSERT_TRUE(registry.upsert_set(CurationSet{"s", std::nullopt, {*item}}, ok));
  // The three failing calls would empty the set, delete its item and delete the set. Finding "s"
  // with its one item afterwards shows that none of them was applied.
  EXPECT_FALSE(registry.upsert_set(CurationSet{"s", std::nullopt, {}}, failing));
  EXPECT_FALSE(registry.delete_item("s", "i", failing));
  EXPECT_FALSE(registry.delete_set("s", failing));
  ASSERT_TRUE(registry.find("s"));
  EXPECT_EQ(registry.find("s")->set().items.size(), 1u);
  EXPECT_FALSE(*registry.delete_item("s", "other", failing));  // nothing to change: no write
}

TEST_F(CurationFileTest, AnItemAsDeepAsItsRequestHoldsLoadsBack) {
  // PUT /curation_sets/{name}/items/{id} holds metadata one level inside its body; the file
  // holds it inside the list, the set, its items and the item.
  std::string body = R"({"id":"i","rule":{},"metadata":)";
  // The body itself is one level, so the item just fits the limit for requests. In the file the
  // list, the set, the items array and the item take four levels, kJsonMaxDepth + 3 in total, and
  // the load must accept that.
  const std::size_t depth = common::kJsonMaxDepth - 1;
  for (std::size_t i = 0; i < depth; ++i) body += R"({"v":)";
  // Closes each opened level, and the last brace closes the body.
  body += "0" + std::string(depth, '}') + "}";
  auto item = read_item(body);
  ASSERT_TRUE(item) << item.error().message;
  search::CurationRegistry registry;
  auto saver = [&](auto next) { return save(next); };
  ASSERT_TRUE(registry.upsert_set(CurationSet{"s", std::nullopt, {}}, saver));
  auto stored = registry.upsert_item("s", *item, saver);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(*stored);
  search::CurationRegistry loaded;
  auto load = load_curation_sets(dir_, loaded);
  ASSERT_TRUE(load);
  // A file that is too deep for the reader would be moved aside while the load still succeeds, so
  // the check on the result alone would not notice it.
  EXPECT_TRUE(load->quarantined_to.empty());
  EXPECT_EQ(loaded.list_sorted(), registry.list_sorted());
}

}  // namespace
}  // namespace halvex::persistence
