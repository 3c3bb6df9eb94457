// Registry files: atomic rewrites, loading, and quarantine of unreadable files.
#include "persistence/registry_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/log_capture.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Exercises loading, saving and quarantine of registry files against a real directory that belongs
// to one test alone. SetUp creates that directory, write plants raw bytes in it, and load reads a
// list of strings through a staging vector, so a test can tell a committed result from an
// abandoned one. Most checks pair the returned result with the captured log events and with what
// is left on disk, because the three have to agree. A log capture counts from the point where it
// is declared, so a test declares it after any setup whose messages must not count.
class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directory.
    dir_ = fs::temp_directory_path() /
           ("registry_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a crashed earlier run may have left files under the same name;
    // they would upset the tests that count directory entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Loads a file of strings into `loaded`; the staging list is committed only on success.
  Result<RegistryLoad> load(const RegistryFileInfo& info, std::vector<std::string>& loaded) {
    // Elements gather here first, so a bad element late in the file cannot leave the caller's
    // vector half filled.
    std::vector<std::string> staged;
    return load_registry_file(
        dir_, info,
        [&](common::JsonCursor& c) -> Status {
          std::string s;
          // A wrong element type comes back as the reader's own error, which ends up in the logged
          // message, such as "invalid type: integer `5`".
          if (auto st = c.read_string(s); !st) return st;
          staged.push_back(std::move(s));
          return {};
        },
        [&] { loaded = std::move(staged); });
  }

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    // Directory iteration has no defined order, so callers compare only the number of entries or a
    // listing with a single entry.
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  fs::path dir_;
};

TEST_F(RegistryFileTest, MissingFileLoadsNothingAndLogsNothing) {
  log::LogCapture capture;
  // The sentinel tells "commit was not called" from "commit was called with an empty list", which
  // an empty vector could not show.
  std::vector<std::string> loaded{"untouched"};
  auto r = load(kAliasesFile, loaded);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(loaded, std::vector<std::string>{"untouched"});
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(RegistryFileTest, LoadsElementsInOrderAndLogsCount) {
  // The repeated "a" shows that nothing is deduplicated: three elements give a count of 3, not 2.
  // The leading spaces and line breaks must be skipped as JSON whitespace.
  write("aliases.json", "  [\n  \"a\",\n  \"b\",\n  \"a\"\n]\n");
  log::LogCapture capture;
  std::vector<std::string> loaded;
  auto r = load(kAliasesFile, loaded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 3u);
  EXPECT_EQ(loaded, (std::vector<std::string>{"a", "b", "a"}));
  auto ev = capture.find("Loaded aliases from disk");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::Info);
  EXPECT_EQ(ev[0].target, "halvex_server");
  EXPECT_EQ(ev[0].field("count"), "3");
}

TEST_F(RegistryFileTest, EmptyArrayLogsNothing) {
  write("presets.json", "[]");
  log::LogCapture capture;
  std::vector<std::string> loaded;
  auto r = load(kPresetsFile, loaded);
  ASSERT_TRUE(r);
  // The found flag is what separates an empty array from a missing file, since both give no
  // elements and no log event.
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->count, 0u);
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(RegistryFileTest, UnreadableFilesAreMovedAsideNeverUsed) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  // Each case pairs a file text with a fragment that must occur in the logged error. The byte 0xff
  // in the last one can never occur in valid UTF-8.
  const Case cases[] = {
      {"", "line 1"},                               // empty file
      {"{}", "invalid type: map"},                  // not an array
      {"[\"a\", 5]", "invalid type: integer `5`"},  // one bad element: nothing used
      {"[\"a\"] x", "trailing characters"},
      {"[\"\xff\"]", "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The quarantined file of the previous case is still there, so each case starts again from an
    // empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("stopwords.json", c.text);
    log::LogCapture capture;
    std::vector<std::string> loaded{"untouched"};
    auto r = load(kStopwordsFile, loaded);
    // Corrupt data still counts as a successful load: the caller goes on without the file and
    // learns of the damage from quarantined_to.
    ASSERT_TRUE(r);
    EXPECT_EQ(loaded, std::vector<std::string>{"untouched"});
    ASSERT_FALSE(r->quarantined_to.empty());
    EXPECT_FALSE(fs::exists(dir_ / "stopwords.json"));
    ASSERT_TRUE(fs::exists(r->quarantined_to));
    // Only the fixed part of the new name is compared, because what follows "corrupt-" differs
    // from one quarantine to the next.
    EXPECT_NE(fs::path(r->quarantined_to).filename().string().find("stopwords.json.corrupt-"),
              std::string::npos);
    std::ifstream in(r->quarantined_to, std::ios::binary);
    // The file is moved and not rewritten, so its bytes, even the invalid ones, must be unchanged
    // for a later repair by hand.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    auto events = capture.events();
    // Exactly one event means that the error is not accompanied by a "Loaded" message.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_NE(events[0].message.find("Failed to load stopwords from disk: "), std::string::npos);
    EXPECT_NE(events[0].message.find(c.error_part), std::string::npos) << events[0].message;
    EXPECT_EQ(events[0].field("moved_to"), r->quarantined_to);
  }
}

TEST_F(RegistryFileTest, QuarantineNeverReplacesAnEarlierOne) {
  write("keys.json", "first");
  auto a = quarantine_file(dir_ / "keys.json");
  write("keys.json", "second");
  auto b = quarantine_file(dir_ / "keys.json");
  ASSERT_TRUE(a && b);
  // If both calls chose the same name, the second move would replace "first" with "second" and the
  // earlier data would be gone.
  EXPECT_NE(*a, *b);
  std::ifstream ia(*a), ib(*b);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ia), {}), "first");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ib), {}), "second");
}

TEST_F(RegistryFileTest, UnreadableForEnvironmentReasonsIsLeftAlone) {
  // A directory in the file's place cannot be read: an I/O error, not corrupt data.
  fs::create_directories(dir_ / "aliases.json");
  log::LogCapture capture;
  std::vector<std::string> loaded;
  auto r = load(kAliasesFile, loaded);
  // Unlike corrupt data, an I/O error makes the load itself fail, and the entry keeps its name, so
  // a passing fault does not cost the user the file.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_EQ(files(), std::vector<fs::path>{"aliases.json"});
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST_F(RegistryFileTest, SaveWritesWholeFileAtomicallyWithSecretMode) {
  ASSERT_TRUE(save_registry_file(dir_, kKeysFile, "[\n  1\n]"));
  ASSERT_TRUE(save_registry_file(dir_, kAliasesFile, "[]"));
  std::ifstream in(dir_ / "keys.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[\n  1\n]");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "keys.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files().size(), 2u);  // no temporary file left behind
}

TEST_F(RegistryFileTest, FailedSaveKeepsOldFileAndReportsError) {
  // This save has to come before the faulty I/O is installed, as it creates the old content that
  // must survive.
  ASSERT_TRUE(save_registry_file(dir_, kKeysFile, "[]"));
  common::FaultyFileIo faulty;
  faulty.fail_write_at = 1;
  common::ScopedFileIo scoped(faulty);
  log::LogCapture capture;
  auto st = save_registry_file(dir_, kKeysFile, "[\n  1\n]");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Failed to persist keys: ")) << st.error().message;
  // Files are named as the data directory sees them, not where it lies.
  EXPECT_EQ(st.error().message.find(dir_.string()), std::string::npos) << st.error().message;
  // The space before the name shows that no directory precedes it, and the dot after it that the
  // message names a file whose name extends keys.json.
  EXPECT_NE(st.error().message.find(" keys.json."), std::string::npos) << st.error().message;
  auto ev = capture.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::Error);
  EXPECT_EQ(ev[0].target, "halvex::server::routes");
  EXPECT_EQ(ev[0].message, st.error().message);
  // A plain stream does not go through the replaced file I/O, so it shows what is really on disk
  // while the fault is still installed.
  std::ifstream in(dir_ / "keys.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

// An array holding one element nested so that the whole text is `depth` levels deep.
std::string nested_text(std::size_t depth) {
  // For example, a depth of 3 gives "[[[]]]": the outer array is the file's own list and "[[]]"
  // its single element.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(RegistryFileTest, TextAtTheNestingLimitIsWrittenAndReadBackADeeperOneNeverWritten) {
  // The reader takes what a request may hold plus the deepest a file nests it.
  static_assert(kRegistryFileMaxDepth == common::kJsonMaxDepth + kRegistryWrapDepth);
  ASSERT_TRUE(save_registry_file(dir_, kPresetsFile, nested_text(kRegistryFileMaxDepth)));
  std::size_t read = 0;
  auto loaded = load_registry_file(
      dir_, kPresetsFile,
      [&](common::JsonCursor& c) -> Status {
        // Skipping consumes the whole nested element, so the callback runs once however deep the
        // text is, and read ends at 1.
        c.skip();
        ++read;
        return {};
      },
      [] {});
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->quarantined_to.empty());
  EXPECT_EQ(read, 1u);

  // One level deeper is refused before the file is touched, and logged as nothing.
  log::LogCapture capture;
  auto st = save_registry_file(dir_, kPresetsFile, nested_text(kRegistryFileMaxDepth + 1));
  ASSERT_FALSE(st);
  // The refusal is reported as a bad request and not as an I/O error, because the content is at
  // fault and not the disk.
  EXPECT_EQ(st.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(st.error().message,
            fmt::format("The change cannot be stored: presets.json would nest deeper than {} "
                        "levels.",
                        kRegistryFileMaxDepth));
  EXPECT_TRUE(capture.events().empty());
  std::ifstream in(dir_ / "presets.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            nested_text(kRegistryFileMaxDepth));
  // A single entry shows that the refused save left no temporary file beside the old one.
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace halvex::persistence
