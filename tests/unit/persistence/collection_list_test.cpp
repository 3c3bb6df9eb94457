// collections.json: the exact text of an entry (the embedding api_key kept in full) and the
// round trip through the reader.
#include "persistence/collection_list.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "segment_fixture.hpp"

namespace halvex::persistence {
namespace {

// Checks the text of the saved collection list and its way back through the reader. The tests
// share one sample entry, a string field plus a vector field embedded from it, and change a single
// value such as life, creation time or metadata. collection_list_text gives the text without
// touching the disk, save_collection_list writes the entries to a directory, and
// load_collection_list reads them from there.
schema::PersistedCollection entry_with_embedding() {
  schema::PersistedCollection e;
  e.created_at = 1700000000;
  // This is 2^63 + 1: too large for a signed 64-bit integer, and a double would round it to 2^63.
  // A reader or writer that passes through either type changes the value and fails the round trip.
  e.life = 0x8000000000000001u;
  schema::Schema& s = e.schema;
  s.name = "books";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  title.sort = true;
  schema::FieldDef vec;
  vec.name = "vec";
  vec.type = schema::FieldType::FloatArray;
  vec.num_dim = 3;
  vec.embed = schema::EmbedConfig{{"title"}, {"m", "http://x", "sk-secret123"}};
  s.fields = {title, vec};
  return e;
}

TEST(CollectionList, EntryTextKeepsTheApiKeyInFull) {
  const std::string text = collection_list_text({entry_with_embedding()});
  EXPECT_NE(text.find("\"sk-secret123\""), std::string::npos) << text;
  // A masked key in the list would load back as the key itself, and the real one would be lost.
  EXPECT_EQ(text.find("sk-s***"), std::string::npos) << text;
  // Members in their fixed order.
  const std::vector<std::string> order = {"\"name\"",
                                          "\"fields\"",
                                          "\"title\"",
                                          "\"sort\"",
                                          "\"vec\"",
                                          "\"num_dim\"",
                                          "\"embed\"",
                                          "\"from\"",
                                          "\"model_config\"",
                                          "\"model_name\"",
                                          "\"url\"",
                                          "\"api_key\"",
                                          "\"enable_nested_fields\"",
                                          "\"persistence_enabled\"",
                                          "\"index_mode\"",
                                          "\"created_at\"",
                                          "\"life\""};
  // Each search starts at the previous hit, so a member that is missing or comes too early is not
  // found. The quotes are part of the key, which keeps "name" from matching inside "model_name".
  std::size_t at = 0;
  for (const std::string& key : order) {
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " after " << at << " in " << text;
    at = found;
  }
}

TEST(CollectionList, SavedEntriesLoadBackUnchanged) {
  testing::TempDir tmp;
  const auto entry = entry_with_embedding();
  ASSERT_TRUE(save_collection_list(tmp.path(), {entry}));
  auto loaded = load_collection_list(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].created_at, entry.created_at);
  EXPECT_EQ((*loaded)[0].life, entry.life);
  EXPECT_EQ((*loaded)[0].schema.fields, entry.schema.fields);
  // Comparing the whole texts also covers the written members that have no check of their own
  // above.
  EXPECT_EQ(collection_list_text(*loaded), collection_list_text({entry}));
}

// A list written before collections kept their life: each entry's creation time is its life,
// the same at every start until the list is written again with it.
TEST(CollectionList, AnEntryWithoutALifeTakesItsCreationTime) {
  testing::TempDir tmp;
  auto entry = entry_with_embedding();
  entry.life = 0;
  ASSERT_TRUE(save_collection_list(tmp.path(), {entry}));
  // Confirms the premise: a life of 0 is left out of the text, so the load below really meets an
  // entry without one.
  ASSERT_EQ(collection_list_text({entry}).find("\"life\""), std::string::npos);
  auto loaded = load_collection_list(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].life, entry.created_at);
}

// A life of 0 (a hand edit) reads as none; with no creation time either, as 1: the same life at
// every start, never one drawn anew.
TEST(CollectionList, AZeroLifeReadsTheSameAtEveryLoad) {
  // The creation time put into the entry, and the life expected after loading.
  struct Case {
    std::uint64_t created_at;
    std::uint64_t life;
  };
  for (const Case& c : {Case{1700000000, 1700000000}, Case{0, 1}}) {
    testing::TempDir tmp;
    auto entry = entry_with_embedding();
    entry.created_at = c.created_at;
    // The sample's nonzero life is still set here, because a life of 0 would not be written and
    // there would be no member to replace.
    std::string text = collection_list_text({entry});
    const std::string life = "\"life\":";
    const std::size_t at = text.find(life);
    ASSERT_NE(at, std::string::npos) << text;
    std::size_t end = at + life.size();
    // Steps over the old number and any spaces before it, so the replacement covers the whole
    // value whether or not a space follows the colon.
    while (end < text.size() &&
           (text[end] == ' ' || std::isdigit(static_cast<unsigned char>(text[end])))) {
      ++end;
    }
    text.replace(at, end - at, life + " 0");
    // Written by hand, since save_collection_list would leave the zero out.
    std::ofstream(std::filesystem::path(tmp.path()) / "collections.json", std::ios::binary) << text;
    // Two loads of one file must agree, which a life drawn at random on loading would not.
    for (int load = 0; load < 2; ++load) {
      auto loaded = load_collection_list(tmp.path());
      ASSERT_TRUE(loaded) << loaded.error().message << " in " << text;
      ASSERT_EQ(loaded->size(), 1u);
      EXPECT_EQ((*loaded)[0].life, c.life) << c.created_at;
    }
  }
}

// A value `depth` levels deep: {"v":{"v":...0}}.
boost::json::value nested_value(std::size_t depth) {
  boost::json::value v = 0;
  // Builds from the inside out: depth 2 turns 0 into {"v":0} and then {"v":{"v":0}}. A depth of 0
  // gives the bare number.
  for (std::size_t i = 0; i < depth; ++i) v = boost::json::object{{"v", std::move(v)}};
  return v;
}

TEST(CollectionList, MetadataAsDeepAsARequestHoldsLoadsBack) {
  // POST /collections holds metadata one level inside the body; the list one level further.
  testing::TempDir tmp;
  auto entry = entry_with_embedding();
  // The request body takes one level, so this is the deepest metadata that fits. In the list the
  // array and the entry take two, which brings the total to kJsonMaxDepth + 1, and the reader of
  // the list must accept that.
  entry.schema.metadata = nested_value(common::kJsonMaxDepth - 1);
  ASSERT_TRUE(save_collection_list(tmp.path(), {entry}));
  auto loaded = load_collection_list(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].schema.metadata, entry.schema.metadata);
  const std::string text = collection_list_text({entry});
  // Reading just the names goes over the same deep text, so it needs the same allowance.
  auto names = collection_list_names(text);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_EQ(*names, std::vector<std::string>{"books"});
}

}  // namespace
}  // namespace halvex::persistence
