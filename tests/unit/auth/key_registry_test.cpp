// KeyRegistry: creation, lookups, removal, keys.json and its failure paths.
#include "auth/key_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "auth/persisted_key.hpp"
#include "auth_test_support.hpp"
#include "common/file_io.hpp"
#include "common/log_capture.hpp"

namespace halvex::auth {
namespace {

namespace fs = std::filesystem;
using testing::fresh_dir;
using testing::read_text;
using testing::write_text;

// Follows API keys through their life in a KeyRegistry and its keys.json. create and remove change
// memory and file together or not at all, and load rebuilds keys and the next id from the file.
// Tests that need chosen ids, values or prefixes put records in with insert. Fixture tests work in
// a directory of their own, and failures are provoked by swapping the file layer for a limited
// scope or by writing a damaged file before load.
CreateKeyRequest search_request() {
  return CreateKeyRequest{"search only", {"documents:search"}, {"products"}, std::nullopt, false};
}

// Without a prefix argument the first four bytes of the value are used. A test can pass one that
// disagrees with the value to show which of the two a lookup follows.
PersistedKey record(std::uint64_t id, std::string value, std::string prefix = "") {
  PersistedKey k;
  k.id = id;
  k.value = std::move(value);
  // Reads k.value, because the parameter was moved from on the line above.
  k.value_prefix = prefix.empty() ? k.value.substr(0, 4) : prefix;
  k.description = "d";
  k.actions = {"*"};
  k.collections = {"*"};
  return k;
}

class KeyRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("registry"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Digits must be lower case. Fifty values cannot prove randomness, but a constant or restarted
// generator would repeat, and the set's insert then reports false.
TEST(GenerateKeyValue, SixtyFourHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto v = generate_key_value();
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 64u);
    EXPECT_EQ(v->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(*v).second);
  }
}

TEST_F(KeyRegistryTest, CreateGivesConsecutiveIdsAndWritesSecretFile) {
  KeyRegistry reg("boot", dir_);
  auto a = reg.create(search_request());
  auto b = reg.create(search_request());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_NE(a->value, b->value);
  EXPECT_EQ(a->value_prefix, a->value.substr(0, 4));
  // Both lookups must return the complete record, equal to what create returned.
  EXPECT_EQ(reg.find_by_value(a->value), a.value());
  EXPECT_EQ(reg.get_by_id(2), b.value());
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "keys.json").c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read and write, since the file holds the
  // key values in clear text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Fixes the exact layout: two-space indent, field order and an explicit null for no expiry. The
  // text ends after the first record's comma, so the second record is not compared.
  std::string expected = "[\n  {\n    \"id\": 1,\n    \"value\": \"" + a->value +
                         "\",\n    \"value_prefix\": \"" + a->value_prefix +
                         "\",\n    \"description\": \"search only\",\n    \"actions\": [\n"
                         "      \"documents:search\"\n    ],\n    \"collections\": [\n"
                         "      \"products\"\n    ],\n    \"expires_at\": null,\n"
                         "    \"autodelete\": false\n  },\n";
  EXPECT_TRUE(read_text(dir_ / "keys.json").starts_with(expected)) << read_text(dir_ / "keys.json");
}

TEST_F(KeyRegistryTest, RemoveRewritesFileAndMissingIdIsFalse) {
  KeyRegistry reg("boot", dir_);
  auto a = reg.create(search_request());
  ASSERT_TRUE(a);
  auto removed = reg.remove(a->id);
  // The result has two levels: the outer one says whether the operation worked, the inner one
  // whether the id existed. An unknown id is therefore a success holding false, not an error.
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read_text(dir_ / "keys.json"), "[]");
  EXPECT_FALSE(reg.find_by_value(a->value));
  auto again = reg.remove(a->id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Memory and file must not drift apart. If saving fails, create must take its new key out again
// and remove must put the old one back, each with an error for the caller.
TEST_F(KeyRegistryTest, FailedWriteUndoesTheChangeAndReportsIt) {
  KeyRegistry reg("boot", dir_);
  auto kept = reg.create(search_request());
  ASSERT_TRUE(kept);
  // Reference bytes for the comparison after both failed operations.
  const std::string before = read_text(dir_ / "keys.json");
  {
    common::FaultyFileIo faulty;
    faulty.fail_write_at = 1;
    common::ScopedFileIo scoped(faulty);
    auto created = reg.create(search_request());
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().message.starts_with("Failed to persist keys: "));
    EXPECT_EQ(reg.size(), 1u);  // the unsaved key is not usable
  }
  {
    common::FaultyFileIo faulty;
    // Here the failure comes at the rename, the step that puts the new content in place, so the
    // old file must still be whole.
    faulty.fail_rename_at = 1;
    common::ScopedFileIo scoped(faulty);
    auto removed = reg.remove(kept->id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(reg.find_by_value(kept->value), kept.value());  // still in memory and file
    EXPECT_EQ(reg.get_by_id(kept->id), kept.value());
  }
  EXPECT_EQ(read_text(dir_ / "keys.json"), before);
}

TEST_F(KeyRegistryTest, LookupsCopyAndNeverMatchEmptyKeys) {
  // With no bootstrap key configured, an empty credential must not count as equal to it.
  KeyRegistry reg("", dir_);
  EXPECT_FALSE(reg.is_bootstrap_key(""));  // an empty configured key is unset
  reg.insert(record(1, "abcdefgh"));
  EXPECT_FALSE(reg.find_by_value(""));
  // One byte less and one byte more than the stored value: only the full value matches, not a
  // prefix in either direction.
  EXPECT_FALSE(reg.find_by_value("abcdefg"));
  EXPECT_FALSE(reg.find_by_value("abcdefghi"));
  EXPECT_TRUE(reg.find_by_value("abcdefgh"));
  KeyRegistry boot("secret", dir_);
  EXPECT_TRUE(boot.is_bootstrap_key("secret"));
  EXPECT_FALSE(boot.is_bootstrap_key("secre"));
  EXPECT_FALSE(boot.is_bootstrap_key(""));
}

TEST_F(KeyRegistryTest, PrefixSearchTakesLowestIdAndExactFourBytes) {
  KeyRegistry reg("boot", dir_);
  // The higher id goes in first, so finding 3 below shows that the lowest id wins and not the
  // earliest insertion.
  reg.insert(record(5, "abcd-five"));
  reg.insert(record(3, "abcd-three"));
  // The stored prefix has three bytes and differs from the value's start. Neither "abc", too short
  // for a search, nor "zzzz" may find this key.
  reg.insert(record(4, "zzzz-four", "abc"));
  EXPECT_EQ(reg.find_by_prefix("abcd")->id, 3u);
  EXPECT_FALSE(reg.find_by_prefix("abc"));
  EXPECT_FALSE(reg.find_by_prefix("zzzz"));  // stored prefix rules, not the value
  ASSERT_TRUE(reg.remove_by_id(3));
  EXPECT_EQ(reg.find_by_prefix("abcd")->id, 5u);
  // Replacing a key must also drop its old prefix entry, or "abcd" would still lead to id 5.
  reg.insert(record(5, "wxyz-five"));  // same id, new value and prefix
  EXPECT_FALSE(reg.find_by_prefix("abcd"));
  EXPECT_EQ(reg.find_by_prefix("wxyz")->id, 5u);
}

// Four threads with five creations each must yield the ids 1 to 20. Twenty distinct ids with a
// largest of 20 leave room for neither a gap nor a duplicate.
TEST_F(KeyRegistryTest, ConcurrentCreationsGetDistinctIdsAndAllReachTheFile) {
  KeyRegistry reg("boot", dir_);
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::uint64_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto k = reg.create(search_request());
        ASSERT_TRUE(k);
        // The lock protects only the test's set. create runs outside it, so the registry has to
        // handle overlapping calls itself.
        std::lock_guard lock(mu);
        ids.insert(k->id);
      }
    });
  }
  // The set is read without the lock afterwards, which is allowed only once all threads have
  // ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*ids.rbegin(), std::uint64_t{kThreads * kEach});
  KeyRegistry reloaded("boot", dir_);
  ASSERT_TRUE(reloaded.load());
  // A save made from an outdated copy could overwrite another thread's key; the reloaded list
  // would then be shorter than the one in memory.
  EXPECT_EQ(reloaded.all_keys(), reg.all_keys());
}

// Ids and values are both unique, so an insert may have to push out an older record on either
// side. Three inserts leave one key, id 2 with "value-two".
TEST_F(KeyRegistryTest, ReplacingByIdOrValueLeavesNoOrphan) {
  KeyRegistry reg("boot", dir_);
  reg.insert(record(1, "value-one"));
  reg.insert(record(1, "value-two"));  // same id, new value: the old value goes
  EXPECT_FALSE(reg.find_by_value("value-one"));
  reg.insert(record(2, "value-two"));  // same value, new id: the old id goes
  EXPECT_FALSE(reg.get_by_id(1));
  EXPECT_EQ(reg.get_by_id(2)->value, "value-two");
  EXPECT_EQ(reg.size(), 1u);
}

TEST_F(KeyRegistryTest, LoadRestoresKeysAndContinuesIds) {
  {
    KeyRegistry reg("boot", dir_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg.create(search_request()));
    // Leaves ids 1 and 2 in the file, and nothing there records that 3 was ever used. The next id
    // is the largest loaded id plus one, so it is 3 again.
    ASSERT_TRUE(reg.remove(3));  // the largest id
  }
  KeyRegistry reg("boot", dir_);
  // Must exist before load, or the event would not be captured.
  log::LogCapture capture;
  ASSERT_TRUE(reg.load());
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.next_id(), 3u);  // the id of the deleted largest key comes back
  auto ev = capture.find("Loaded API keys from disk");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("count"), "2");
  auto created = reg.create(search_request());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, 3u);
}

// A record may be an object, with fields in any order, or an array of eight values in a fixed
// order. In an object an unknown field such as "extra" is skipped, and a missing expires_at means
// the same as null.
TEST_F(KeyRegistryTest, LoadReadsBothRecordFormsAndNullExpiry) {
  write_text(dir_ / "keys.json",
             R"([{"autodelete": true, "id": 9, "value": "v1v1v1", "value_prefix": "XXXX",
                  "description": "", "actions": [], "collections": [], "extra": 1},
                 [10, "v2v2v2", "v2v2", "d", ["*"], ["*"], 77, false],
                 {"id": 11, "value": "v3v3v3", "value_prefix": "v3v3", "description": "",
                  "actions": [], "collections": [], "expires_at": null, "autodelete": false}])");
  KeyRegistry reg("boot", dir_);
  ASSERT_TRUE(reg.load());
  // The prefix is taken from the file as it stands and not worked out again from "v1v1v1".
  EXPECT_EQ(reg.find_by_prefix("XXXX")->id, 9u);
  EXPECT_TRUE(reg.get_by_id(9)->autodelete);
  EXPECT_EQ(reg.get_by_id(10)->expires_at, std::optional<std::uint64_t>(77));
  EXPECT_FALSE(reg.get_by_id(11)->expires_at);
  // The largest id, 11, plus one; neither the number of keys nor the form of the record matters.
  EXPECT_EQ(reg.next_id(), 12u);
}

// The id in the file is the largest 64-bit value, so adding one would wrap to 0. The key itself
// loads normally, but create must fail and leave the registry unchanged.
TEST_F(KeyRegistryTest, IdsNeverWrap) {
  write_text(dir_ / "keys.json",
             R"([[18446744073709551615, "vvvvvv", "vvvv", "d", [], [], null, false]])");
  KeyRegistry reg("boot", dir_);
  ASSERT_TRUE(reg.load());
  EXPECT_FALSE(reg.create(search_request()));
  EXPECT_EQ(reg.size(), 1u);
}

// A damaged file does not stop a start: load still reports success, logs one error and keeps the
// old content under another name, so that the next save cannot overwrite it.
TEST_F(KeyRegistryTest, CorruptFileIsMovedAsideAndRegistryStartsEmpty) {
  // The texts cover a record without a required field, JSON of the wrong type, an empty file and
  // an array record that is one value short.
  const char* bad[] = {
      R"([{"id": 1, "value": "v", "value_prefix": "v", "description": "", "actions": [],
           "collections": [], "expires_at": null}])",  // no autodelete: nothing loads
      "{}", "",
      R"([[1, "v", "v", "d", [], [], null]])",  // seven elements
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Clears the renamed file of the previous round, which would otherwise be counted below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_text(dir_ / "keys.json", text);
    KeyRegistry reg("boot", dir_);
    log::LogCapture capture;
    ASSERT_TRUE(reg.load());
    EXPECT_EQ(reg.size(), 0u);
    EXPECT_EQ(reg.next_id(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "keys.json"));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with("Failed to load API keys from disk: "));
    std::size_t moved = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      moved += e.path().filename().string().starts_with("keys.json.corrupt-");
      // Whatever is left in the directory must hold the original bytes, so nothing is lost for a
      // later repair by hand.
      EXPECT_EQ(read_text(e.path()), text);
    }
    // Exactly one file carries the new name; the check above alone would also pass for an empty
    // directory.
    EXPECT_EQ(moved, 1u);
  }
}

TEST_F(KeyRegistryTest, ReaderMessagesNameTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The second text lacks other fields too, yet the duplicate is what gets reported: it is noticed
  // while reading, before the check for absent fields.
  const Case cases[] = {
      {R"([{"id": 1}])", "missing field `value`"},
      {R"([{"id": 1, "id": 2}])", "duplicate field `id`"},
      {R"([[1]])", "invalid length 1, expected struct PersistedKey with 8 elements"},
      {R"([5])", "expected struct PersistedKey"},
  };
  for (const Case& c : cases) {
    // Calls the record reader directly, without registry or file. The outer array hands each
    // element to read_persisted_key, whose error ends the reading and comes back in st.
    auto st = common::read_json_text(c.text, common::kFileText, [](common::JsonCursor& cur) {
      return cur.read_array([](common::JsonCursor& e, std::size_t) {
        PersistedKey k;
        return read_persisted_key(e, k);
      });
    });
    ASSERT_FALSE(st);
    // Looks for a part of the message, so the reader may put further text around it.
    EXPECT_NE(st.error().message.find(c.message), std::string::npos) << st.error().message;
  }
}

}  // namespace
}  // namespace halvex::auth
