// Alias registry: lookups, one-step resolution, aliases.json and the persisted changes.
#include "collection/alias_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "collection/alias_file.hpp"
#include "common/log_capture.hpp"

namespace halvex::collection {
namespace {

namespace fs = std::filesystem;

// Covers the alias registry in memory first, then its persistence. The registry tests bind,
// repoint, remove and resolve names on a local AliasRegistry, also from several threads at once.
// The AliasFileTest cases work in a scratch directory and go through load_aliases, upsert_alias
// and remove_alias, checking that the registry and aliases.json change together or, when the
// rewrite fails, not at all. Results with several entries are sorted by name before they are
// compared, so no test depends on the order of list().
std::vector<AliasInfo> sorted(std::vector<AliasInfo> v) {
  std::sort(v.begin(), v.end(),
            [](const AliasInfo& a, const AliasInfo& b) { return a.name < b.name; });
  return v;
}

TEST(AliasRegistry, BindsRepointsAndUnbindsByExactName) {
  AliasRegistry r;
  EXPECT_FALSE(r.get("a"));
  r.insert("a", "c1");
  r.insert("b", "c1");
  r.insert("A", "c2");  // case matters: another alias
  EXPECT_EQ(r.get("a"), (AliasInfo{"a", "c1"}));
  EXPECT_EQ(r.size(), 3u);

  // Inserting a bound name replaces its target and adds no entry, so the list below still has
  // three records.
  r.insert("a", "c2");  // repoint
  EXPECT_EQ(r.get("a"), (AliasInfo{"a", "c2"}));
  EXPECT_EQ(sorted(r.list()), (std::vector<AliasInfo>{{"A", "c2"}, {"a", "c2"}, {"b", "c1"}}));

  auto of_c2 = r.aliases_of("c2");
  std::sort(of_c2.begin(), of_c2.end());
  EXPECT_EQ(of_c2, (std::vector<std::string>{"A", "a"}));
  EXPECT_EQ(r.aliases_of("C2"), std::vector<std::string>{});

  // The dropped target is handed back, which tells a real removal from the second call, where
  // nothing was bound. "A" keeps its own binding to c2.
  EXPECT_EQ(r.remove("a"), "c2");
  EXPECT_EQ(r.remove("a"), std::nullopt);
  EXPECT_FALSE(r.get("a"));
  EXPECT_EQ(r.aliases_of("c2"), std::vector<std::string>{"A"});
}

TEST(AliasRegistry, ResolvesOneStepOnly) {
  AliasRegistry r;
  r.insert("first", "second");
  r.insert("second", "books");
  r.insert("ghost", "no_such_collection");
  const struct {
    const char* name;
    const char* resolved;
  } cases[] = {
      {"first", "second"},              // a chain is not followed
      {"second", "books"},              //
      {"ghost", "no_such_collection"},  // targets are not checked
      {"books", "books"},               // not an alias: unchanged
      {"FIRST", "FIRST"},               // byte for byte
      {"", ""},                         //
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_alias(r, c.name), c.resolved) << c.name;
}

// Each writer inserts 500 names of its own, such as "2_7" bound to "t2_7", and removes the
// odd-numbered ones. No two threads share a name, so the result does not depend on scheduling: 4 *
// 500 / 2 = 1000 bindings remain.
TEST(AliasRegistry, ConcurrentChangesAndLookupsKeepEveryBinding) {
  AliasRegistry r;
  constexpr int kThreads = 4, kPerThread = 500;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // The target is derived from the name, so the reader can check an entry without knowing how
      // far the writers are; a mixed-up pair would fail here.
      for (const AliasInfo& a : r.list()) ASSERT_EQ("t" + a.name, a.collection_name);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&r, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = std::to_string(t) + "_" + std::to_string(i);
        r.insert(name, "t" + name);
        if (i % 2 == 1) {
          ASSERT_EQ(r.remove(name), "t" + name);
        }
      }
    });
  }
  // The writers are joined before stop is set, so the reader goes on listing while changes come.
  // It must be joined too before the registry goes out of scope.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(r.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

class AliasFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; remove_all then clears what an
    // earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("alias_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(dir_ / "aliases.json") << text; }
  std::string read() const {
    std::ifstream in(dir_ / "aliases.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool quarantined() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("aliases.json.corrupt-")) return true;
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(AliasFileTest, WritesPrettyArrayInListOrder) {
  const std::vector<AliasInfo> two = {{"b", "books"}, {"a", "ünïcode \"q\""}};
  EXPECT_EQ(aliases_file_text(two),
            "[\n"
            "  {\n"
            "    \"name\": \"b\",\n"
            "    \"collection_name\": \"books\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"a\",\n"
            "    \"collection_name\": \"ünïcode \\\"q\\\"\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(aliases_file_text({}), "[]");
}

TEST_F(AliasFileTest, LoadsRecordFormsAndLaterRecordWins) {
  write(R"([{"collection_name": "c1", "name": "a", "extra": [1]},
            ["b", "c2"],
            {"name": "a", "collection_name": "c3"}])");
  log::LogCapture capture;
  AliasRegistry r;
  auto loaded = load_aliases(dir_, r);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The count is of records read, not of bindings kept: the file has three, but the second "a"
  // replaces the first, leaving two.
  EXPECT_EQ(loaded->count, 3u);
  EXPECT_EQ(sorted(r.list()), (std::vector<AliasInfo>{{"a", "c3"}, {"b", "c2"}}));
  auto ev = capture.find("Loaded aliases from disk");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("count"), "3");
}

// A malformed file is not an error to the caller: loading succeeds, reports where the file went
// and logs the reason. The first case has a good record ahead of the bad one, and even that one
// must not reach the registry.
TEST_F(AliasFileTest, MalformedFileIsMovedAsideAndNothingLoads) {
  const struct {
    const char* text;
    const char* message;  // part of the load event's text
  } cases[] = {
      {R"([{"name": "a", "collection_name": "c"}, {"name": "b"}])",
       "missing field `collection_name`"},
      {R"([{"name": "a", "name": "b", "collection_name": "c"}])", "duplicate field `name`"},
      {R"([["a"]])", "invalid length 1, expected struct AliasInfo with 2 elements"},
      {R"({})", "expected a sequence"},
      {"", "line 1"},
  };
  for (const auto& c : cases) {
    // Run again for each case, since the framework calls it once per test. Without it, the file
    // moved aside by the case before would make quarantined() true here.
    SetUp();
    write(c.text);
    log::LogCapture capture;
    AliasRegistry r;
    auto loaded = load_aliases(dir_, r);
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_FALSE(loaded->quarantined_to.empty()) << c.text;
    EXPECT_TRUE(quarantined()) << c.text;
    EXPECT_FALSE(fs::exists(dir_ / "aliases.json")) << c.text;
    EXPECT_EQ(r.size(), 0u) << c.text;
    bool logged = false;
    for (const auto& e : capture.events()) {
      if (e.message.starts_with("Failed to load aliases from disk: ") &&
          e.message.find(c.message) != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << c.text;
  }
}

TEST_F(AliasFileTest, PersistedChangesRewriteTheFile) {
  AliasRegistry r;
  const std::optional<fs::path> dir = dir_;
  ASSERT_TRUE(upsert_alias(r, dir, "a", "c1"));
  ASSERT_TRUE(upsert_alias(r, dir, "a", "c2"));  // repointed: still one record
  EXPECT_EQ(read(), aliases_file_text(std::vector<AliasInfo>{{"a", "c2"}}));

  auto removed = remove_alias(r, dir, "a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "c2");
  EXPECT_EQ(read(), "[]");  // the last alias gone

  // The outer result says that nothing failed, the inner nullopt that there was no such alias.
  auto missing = remove_alias(r, dir, "a");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  AliasRegistry again;
  ASSERT_TRUE(upsert_alias(r, dir, "x", "y"));
  ASSERT_TRUE(load_aliases(dir_, again));
  EXPECT_EQ(again.list(), (std::vector<AliasInfo>{{"x", "y"}}));
}

TEST_F(AliasFileTest, FailedRewriteChangesNothing) {
  AliasRegistry r;
  const std::optional<fs::path> dir = dir_;
  ASSERT_TRUE(upsert_alias(r, dir, "a", "c1"));
  fs::remove(dir_ / "aliases.json");
  // A directory in the way also stops a test run as root, which permission bits would not.
  fs::create_directory(dir_ / "aliases.json");  // the rename onto it fails

  log::LogCapture capture;
  auto created = upsert_alias(r, dir, "b", "c1");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("Failed to persist aliases: "))
      << created.error().message;
  auto repointed = upsert_alias(r, dir, "a", "c2");
  ASSERT_FALSE(repointed);
  auto removed = remove_alias(r, dir, "a");
  ASSERT_FALSE(removed);
  // A create, a repoint and a removal have all failed by now, so the registry must still hold the
  // one binding that was saved, or memory and disk would disagree.
  EXPECT_EQ(r.list(), (std::vector<AliasInfo>{{"a", "c1"}}));
  // One ERROR event per failed rewrite, with the error's text as its message.
  std::size_t persist_events = 0;
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("Failed to persist aliases: ")) ++persist_events;
  }
  EXPECT_EQ(persist_events, 3u);
}

TEST_F(AliasFileTest, WithoutDataDirectoryNothingIsWritten) {
  AliasRegistry r;
  ASSERT_TRUE(upsert_alias(r, std::nullopt, "a", "c"));
  EXPECT_EQ(resolve_alias(r, "a"), "c");
  EXPECT_FALSE(fs::exists(dir_ / "aliases.json"));
}

}  // namespace
}  // namespace halvex::collection
