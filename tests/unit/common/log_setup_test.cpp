/*
 * Checks the path from log settings to finished lines in stdout and in one file per UTC day. Tests
 * either write records straight to a DailyFileOutput or log through the pipeline installed for the
 * whole process, which they swap in and put back afterwards. File contents are read only after
 * shutdown() or after the logging guard is gone, because lines pass through a queue first.
 * Directories carry the process id and are removed before and after use, so leftovers of an
 * earlier run cannot add lines.
 */
#include "common/log_setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/log_daily_file.hpp"
#include "common/log_pipeline.hpp"

namespace halvex::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// `base` made unique to this process: suites of other checkouts may run at the same time.
std::string unique_name(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

// A file that cannot be opened reads as empty text, so a missing log file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

common::SystemTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// Sets or unsets environment variables for one test and restores them after.
class EnvVars {
 public:
  // A null value unsets the variable, which is a different state from setting it to empty text;
  // SettingsPrecedence relies on both.
  void set(const char* name, const char* value) {
    save(name);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVars() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // The old value is copied at once, since the pointer from getenv may no longer be valid after
  // the next setenv. An empty optional stands for a variable that was not set.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LogDailyFile, NameIsUtcDate) {
  EXPECT_EQ(daily_file_name(utc(2026, 1, 31, 23, 59, 59)), "halvex.log.2026-01-31");
  EXPECT_EQ(daily_file_name(utc(2026, 2, 1, 0, 0, 1)), "halvex.log.2026-02-01");
  EXPECT_EQ(daily_file_name(utc(1999, 12, 31, 12, 0, 0)), "halvex.log.1999-12-31");
}

TEST(LogDailyFile, NewFileAfterMidnightAndBothRemain) {
  // Two missing levels, so open() has to create the parent as well; cleaning up through the parent
  // removes both.
  fs::path dir = fs::temp_directory_path() / unique_name("halvex-log-daily-test") / "nested";
  fs::remove_all(dir.parent_path());
  // The clock must be declared before the override that refers to it, so that it is destroyed
  // after it. From here on, both the timestamps and the choice of file follow the manual time.
  common::ManualClock clock(utc(2026, 1, 31, 23, 59, 59));
  common::ScopedClockOverride use(clock);

  auto opened = DailyFileOutput::open(dir.string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto file = *opened;
  auto p = std::make_shared<Pipeline>();
  ASSERT_TRUE(Filter::parse_strict("info", p->filter));
  p->outputs.push_back(file);
  auto previous = install_pipeline(p);

  info("halvex::test", "before midnight", {{"n", 1}});
  // Two seconds take 23:59:59 on 31 January to 00:00:01 on 1 February, so the next line belongs in
  // a new file.
  clock.advance(2s);
  info("halvex::test", "after midnight", {{"n", 2}});
  debug("halvex::test", "filtered out");
  // Shutdown completes the files before they are read below. The debug line was stopped by the
  // filter before it reached the output, so it does not count as dropped.
  file->shutdown();
  install_pipeline(previous);

  std::string jan = read_file(dir / "halvex.log.2026-01-31");
  std::string feb = read_file(dir / "halvex.log.2026-02-01");
  EXPECT_EQ(jan, "2026-01-31T23:59:59.000000Z  INFO halvex::test: before midnight n=1\n");
  EXPECT_EQ(feb, "2026-02-01T00:00:01.000000Z  INFO halvex::test: after midnight n=2\n");
  EXPECT_EQ(file->dropped(), 0u);
  fs::remove_all(dir.parent_path());
}

TEST(LogDailyFile, AppendsAndDropsAfterShutdown) {
  fs::path dir = fs::temp_directory_path() / unique_name("halvex-log-append-test");
  fs::remove_all(dir);
  fs::create_directories(dir);
  common::ManualClock clock(utc(2026, 3, 1, 10, 0, 0));
  common::ScopedClockOverride use(clock);
  { std::ofstream(dir / "halvex.log.2026-03-01") << "old line\n"; }

  auto file = DailyFileOutput::open(dir.string());
  ASSERT_TRUE(file);
  // The record goes straight to the output, with no pipeline or filter between. The first write
  // lands after the existing line; the one after shutdown is not written but is counted as
  // dropped.
  Record r{Level::Warn, clock.system_now(), "t", "m", {}};
  (*file)->write(r);
  (*file)->shutdown();
  (*file)->write(r);
  EXPECT_EQ((*file)->dropped(), 1u);
  EXPECT_EQ(read_file(dir / "halvex.log.2026-03-01"),
            "old line\n2026-03-01T10:00:00.000000Z  WARN t: m\n");
  fs::remove_all(dir);
}

// Each thread's lines keep their order in the file; a full queue drops lines, never blocks.
TEST(LogDailyFile, ConcurrentWritersKeepTheirOrder) {
  fs::path dir = fs::temp_directory_path() / ("halvex-log-threads-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The first capacity exceeds the 8000 lines written in all, so nothing may be lost. The second
  // holds 16, which lets the queue fill up and makes the drop count matter.
  for (std::size_t capacity : {std::size_t{1} << 20, std::size_t{16}}) {
    auto file = DailyFileOutput::open(dir.string(), capacity);
    ASSERT_TRUE(file);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes it. The rest can be
      // captured by reference, since the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, t] {
        std::string name = "t" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) {
          const Field fields[] = {{"i", i}};
          (*file)->write(Record{Level::Info, common::system_now(), name, "line", fields});
        }
      });
    }
    for (auto& th : threads) th.join();
    (*file)->shutdown();
    std::uint64_t lines = 0;
    std::vector<int> last(kThreads, -1);
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        ++lines;
        // " INFO t" is seven characters long, so adding 7 lands on the thread's digit. One digit
        // is read, which holds for up to ten threads.
        auto t_pos = line.find(" INFO t") + 7;
        int t = line[t_pos] - '0';
        int i = std::stoi(line.substr(line.rfind("i=") + 2));
        EXPECT_GT(i, last[t]) << line;
        last[t] = i;
      }
    }
    // Each line is either in a file or counted as dropped, whatever the capacity; this sum is the
    // check that holds for both rounds.
    EXPECT_EQ(lines + (*file)->dropped(), std::uint64_t{kThreads * kLines}) << capacity;
    if (capacity > kThreads * kLines) {
      EXPECT_EQ((*file)->dropped(), 0u);
    }
    fs::remove_all(dir);
  }
}

TEST(LogDailyFile, DirectoryThatIsAFileFails) {
  fs::path p = fs::temp_directory_path() / unique_name("halvex-log-not-a-dir");
  fs::remove_all(p);
  { std::ofstream(p) << "x"; }
  auto r = DailyFileOutput::open(p.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // The message ends with a reason that depends on the system, so just the fixed part before it is
  // compared.
  EXPECT_TRUE(
      r.error().message.starts_with("Failed to create log directory `" + p.string() + "`: "))
      << r.error().message;
  fs::remove(p);
}

TEST(LogSetup, SettingsPrecedence) {
  EnvVars env;
  env.set("HALVEX_LOG_LEVEL", nullptr);
  env.set("HALVEX_LOG_DIR", nullptr);
  env.set(kFilterVariable, nullptr);
  env.set("NO_COLOR", nullptr);
  LogSettings s = resolve_log_settings(std::nullopt, std::nullopt);
  EXPECT_EQ(s.level_text, "info");
  EXPECT_FALSE(s.log_dir);
  EXPECT_FALSE(s.filter_env);
  EXPECT_TRUE(s.color);

  // An empty level variable counts as set and replaces the default "info", while an empty NO_COLOR
  // leaves colour on.
  env.set("HALVEX_LOG_LEVEL", "");
  env.set("HALVEX_LOG_DIR", "/tmp/logs-env");
  env.set("NO_COLOR", "");
  s = resolve_log_settings(std::nullopt, std::nullopt);
  EXPECT_EQ(s.level_text, "");
  EXPECT_EQ(s.log_dir, "/tmp/logs-env");
  EXPECT_TRUE(s.color);

  env.set("NO_COLOR", "1");
  env.set(kFilterVariable, "\xff\xfe");  // not UTF-8: unset
  // Arguments win over the environment: HALVEX_LOG_DIR still holds /tmp/logs-env here, yet the
  // passed directory is used.
  s = resolve_log_settings("debug", "/tmp/logs-cli");
  EXPECT_EQ(s.level_text, "debug");
  EXPECT_EQ(s.log_dir, "/tmp/logs-cli");
  EXPECT_FALSE(s.color);
  EXPECT_FALSE(s.filter_env);
}

TEST(LogSetup, FilterChoice) {
  struct Case {
    std::optional<std::string> filter_env;
    std::string level_text;
    Level level;
    std::string target;
    bool passes;
    size_t ignored;
  };
  // A usable filter variable replaces the level text instead of adding to it: with
  // "halvex::search=debug" and level "info", even an error from halvex::index is stopped. Bad
  // directives are reported just for the level text, so "halvex=nonsense" in the variable gives a
  // count of 0 and "debug,bad=level" in the level text gives 1.
  const Case cases[] = {
      {std::nullopt, "info", Level::Info, "halvex::x", true, 0},
      {std::nullopt, "info", Level::Debug, "halvex::x", false, 0},
      {std::nullopt, "", Level::Error, "halvex::x", false, 0},  // empty level text: nothing
      {"", "trace", Level::Error, "halvex::x", false, 0},       // empty variable: nothing
      {"halvex::search=debug", "info", Level::Debug, "halvex::search", true, 0},
      {"halvex::search=debug", "info", Level::Error, "halvex::index", false, 0},
      {"halvex=nonsense", "debug", Level::Debug, "halvex::x", true, 0},  // silently ignored
      {std::nullopt, "debug,bad=level", Level::Debug, "halvex::x", true, 1},
  };
  for (const auto& c : cases) {
    LogSettings s;
    s.filter_env = c.filter_env;
    s.level_text = c.level_text;
    std::vector<DirectiveError> ignored;
    Filter f = build_filter(s, ignored);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes) << c.level_text;
    EXPECT_EQ(ignored.size(), c.ignored) << c.level_text;
  }
}

TEST(LogSetup, InstallsStdoutAndFile) {
  fs::path dir = fs::temp_directory_path() / unique_name("halvex-log-setup-test");
  fs::remove_all(dir);
  auto previous = current_pipeline();
  LogSettings s;
  // One good and one bad directive: "warn" still takes effect and stops the info line, while the
  // bad one is reported on stderr.
  s.level_text = "warn,halvex=loud";
  s.log_dir = dir.string();
  s.color = false;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    // The guard lives in an inner scope so that it is released before the captured output and the
    // file are examined.
    auto guard = setup_logging(s);
    ASSERT_TRUE(guard) << guard.error().message;
    warn("halvex::test", "to both", {{"k", "v"}});
    info("halvex::test", "filtered");
  }  // guard released: the file is complete
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  install_pipeline(previous);
  EXPECT_EQ(err, "ignoring `halvex=loud`: invalid level\n");
  // The real clock is in use, so the start of the line cannot be predicted and its end is
  // compared.
  EXPECT_TRUE(out.ends_with("  WARN halvex::test: to both k=v\n")) << out;
  std::string file = read_file(dir / daily_file_name(common::system_now()));
  EXPECT_TRUE(file.ends_with("  WARN halvex::test: to both k=v\n")) << file;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvex::log
