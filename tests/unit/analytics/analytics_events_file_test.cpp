// analytics_events.json: entries keep the collection life they were logged in, and a file
// written before lives were kept still loads.
#include "analytics/analytics_events_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::analytics {
namespace {

namespace fs = std::filesystem;

struct EventsDir {
  fs::path path;
  EventsDir() {
    std::string pattern = (fs::temp_directory_path() / "hx-events-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~EventsDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& text) const {
    std::ofstream(path / kAnalyticsEventsFile.file_name) << text;
  }
};

const auto kAll = [](std::string_view, std::uint64_t) { return true; };

// doc_id -> (collection, life) of every entry of user "u", rule "log".
std::map<std::string, std::pair<std::string, std::uint64_t>> loaded(const AnalyticsState& s) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (const AnalyticsLogEntry& e : s.recent_events("u", "log", 100, kAll)) {
    out[*e.doc_id] = {e.collection, e.life};
  }
  return out;
}

// "c" lives in life 7, "suspended" (not registered) in life 9; "al" (an alias name) and "gone"
// hold no collection.
const auto life_now = [](std::string_view name) -> std::optional<std::uint64_t> {
  if (name == "c") return 7;
  if (name == "suspended") return 9;
  return std::nullopt;
};

TEST(AnalyticsEventsFile, AnOlderFileBelongsToTheNamesItWasWrittenUnder) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  // As the build before wrote it: no life.
  dir.write(R"([
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "a", "user_id": "u", "timestamp": 1},
  {"name": "log", "event_type": "click", "collection": "al", "doc_id": "b", "user_id": "u", "timestamp": 2},
  {"name": "log", "event_type": "click", "collection": "suspended", "doc_id": "c", "user_id": "u", "timestamp": 3}
])");
  AnalyticsState s;
  auto load = load_analytics_events(dir.path, s, life_now);
  ASSERT_TRUE(load) << load.error().message;
  using Made = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(loaded(s), (std::map<std::string, Made>{{"a", {"c", 7}}, {"c", {"suspended", 9}}}));

  // Saved again, each entry names its life, and reads back the same.
  ASSERT_TRUE(save_analytics_events(dir.path, s));
  AnalyticsState again;
  ASSERT_TRUE(load_analytics_events(dir.path, again, life_now));
  EXPECT_EQ(loaded(again), loaded(s));
}

TEST(AnalyticsEventsFile, AnEntryOfALifeTheNameNoLongerHasIsLeftOut) {
  EventsDir dir;
  ASSERT_FALSE(dir.path.empty());
  dir.write(R"([
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "old", "user_id": "u", "timestamp": 1, "life": 3},
  {"name": "log", "event_type": "click", "collection": "c", "doc_id": "now", "user_id": "u", "timestamp": 2, "life": 7},
  {"name": "log", "event_type": "click", "collection": "gone", "doc_id": "kept", "user_id": "u", "timestamp": 3, "life": 5}
])");
  AnalyticsState s;
  ASSERT_TRUE(load_analytics_events(dir.path, s, life_now));
  using Made = std::pair<std::string, std::uint64_t>;
  // A name with no collection keeps its entries (a list put back may hold that life again);
  // they are shown only to that life.
  EXPECT_EQ(loaded(s), (std::map<std::string, Made>{{"now", {"c", 7}}, {"kept", {"gone", 5}}}));
}

}  // namespace
}  // namespace halvex::analytics
