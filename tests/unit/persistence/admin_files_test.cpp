// presets.json, stopwords.json, synonyms.json and stemming_dictionaries.json: their text,
// their loads (a later record of a key wins), and the quarantine of an unreadable file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.hpp"
#include "persistence/preset_file.hpp"
#include "persistence/stemming_file.hpp"
#include "persistence/stopword_file.hpp"
#include "persistence/synonym_file.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Runs the save and load functions of the four JSON files against a real directory made for each
// test. Registry changes take a save callback, so a successful change also writes the file. Fresh
// registries are then filled from disk and compared with what was saved. Other tests write the
// text by hand to reach duplicate, unreadable, empty and missing input, and read the outcome from
// the load result, the captured log and the directory listing. The capture has to be open before
// the call whose events are checked.
class AdminFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps the tests of one
    // process apart, so no two of them share a directory.
    dir_ = fs::temp_directory_path() /
           ("admin_files_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // TearDown does not run after a crash, so files left under the same path are cleared before
    // the test lists or reads the directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes exact, which the byte comparisons rely on. The temporary stream
  // closes at the end of the statement, so the text is on disk when this returns.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as the empty string, the same as an empty file.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // vector. Subdirectories are listed as well as files.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AdminFilesTest, SavedFilesLoadBackUnchanged) {
  search::PresetRegistry presets;
  search::StopwordRegistry stopwords;
  synonyms::SynonymRegistry synonym_sets;
  stemming::StemmingRegistry dictionaries;
  // Save callbacks for the registries. Each gets the contents to store and returns the result of
  // the write, so the file can be read as soon as the change has succeeded.
  auto save_presets_ok = [&](const auto& next) { return save_presets(dir_, next); };
  auto save_stopwords_ok = [&](const auto& next) { return save_stopwords(dir_, next); };
  auto save_synonyms_ok = [&](const auto& next) { return save_synonym_sets(dir_, next); };
  auto save_stemming_ok = [&](const auto& next) { return save_stemming_dictionaries(dir_, next); };

  // The value is filled by the JSON reader instead of by hand, so that p has the same form as a
  // preset read back from the file and the two can be compared with ==.
  search::Preset p{"p", {}};
  auto st =
      common::read_json_text(R"({"id":"p","value":{"searches":[{"q":"é\n"}]}})", common::kFileText,
                             [&](common::JsonCursor& c) { return search::read_preset(c, p); });
  ASSERT_TRUE(st);
  ASSERT_TRUE(presets.upsert(p, save_presets_ok));
  // The capital in "The" tells the two views apart: the file keeps the word as given, while
  // lowercase_words returns it lowered.
  search::StopwordSet s{"s", {"The", "a"}, "en", {}};
  ASSERT_TRUE(stopwords.upsert(s, save_stopwords_ok));
  synonyms::SynonymSet set{
      "n", {{"1", {"Car", "auto"}, std::nullopt, std::nullopt, std::vector<std::string>{"+"}}}};
  ASSERT_TRUE(synonym_sets.upsert_set(set, save_synonyms_ok));
  const stemming::WordRoot words[] = {{"ran", "run"}};
  ASSERT_TRUE(dictionaries.import_words("en", words, save_stemming_ok));

  // Pins the exact text: two spaces per level, no newline at the end, é written as raw UTF-8, and
  // the line break inside the string escaped as \n.
  EXPECT_EQ(read("presets.json"),
            "[\n  {\n    \"id\": \"p\",\n    \"value\": {\n      \"searches\": [\n        {\n"
            "          \"q\": \"é\\n\"\n        }\n      ]\n    }\n  }\n]");
  // The empty last member of s leaves no key in the text, and the words keep their given order and
  // case.
  EXPECT_EQ(
      read("stopwords.json"),
      "[\n  {\n    \"id\": \"s\",\n    \"stopwords\": [\n      \"The\",\n      \"a\"\n    ],\n"
      "    \"locale\": \"en\"\n  }\n]");

  // Fresh registries, so whatever they hold after the loads can only have come from the files.
  search::PresetRegistry presets2;
  search::StopwordRegistry stopwords2;
  synonyms::SynonymRegistry synonym_sets2;
  stemming::StemmingRegistry dictionaries2;
  log::LogCapture capture;
  ASSERT_EQ(load_presets(dir_, presets2)->count, 1u);
  ASSERT_EQ(load_stopwords(dir_, stopwords2)->count, 1u);
  ASSERT_EQ(load_synonym_sets(dir_, synonym_sets2)->count, 1u);
  ASSERT_EQ(load_stemming_dictionaries(dir_, dictionaries2)->count, 1u);
  EXPECT_EQ(presets2.get("p"), p);
  // Saved as "The", "a" and returned as "a", "the": lowered and in sorted order.
  EXPECT_EQ(stopwords2.lowercase_words("s"), (std::vector<std::string>{"a", "the"}));
  EXPECT_EQ(synonym_sets2.get_set("n"), set);
  // The item was stored with "Car", yet the lower-case "car" finds it, and the word asked for is
  // left out of its own synonyms.
  EXPECT_EQ(synonym_sets2.synonyms_of("car"), std::vector<std::string>{"auto"});
  EXPECT_EQ(dictionaries2.lookup_root("en", "ran"), "run");
  for (const char* message :
       {"Loaded presets from disk", "Loaded stopword sets from disk",
        "Loaded synonym sets from disk", "Loaded stemming dictionaries from disk"}) {
    // One event per load, with the record count as a text field.
    auto ev = capture.find(message);
    ASSERT_EQ(ev.size(), 1u) << message;
    EXPECT_EQ(ev[0].field("count"), "1");
  }
}

// The count is of records read, not of keys kept: two records for "a" give 2 although one entry
// remains.
TEST_F(AdminFilesTest, ALaterRecordOfAKeyWinsAndCountsBoth) {
  // The second record is an array with its members in field order, id and then value, and is read
  // like the object form.
  write("presets.json", R"([{"id":"a","value":{"q":"1"}},["a",{"q":"2"}]])");
  write("stopwords.json", R"([{"id":"a","stopwords":["x"]},{"id":"a","stopwords":["Y"]}])");
  write("synonyms.json",
        R"([{"name":"a","items":[]},{"name":"a","items":[{"id":"1","synonyms":["p","q"]}]}])");
  // The same positional form works one level down: ["d","e"] is read as word "d" with root "e".
  write("stemming_dictionaries.json",
        R"([{"id":"a","words":[{"word":"b","root":"c"}]},{"id":"a","words":[["d","e"]]}])");
  search::PresetRegistry presets;
  search::StopwordRegistry stopwords;
  synonyms::SynonymRegistry synonym_sets;
  stemming::StemmingRegistry dictionaries;
  EXPECT_EQ(load_presets(dir_, presets)->count, 2u);
  EXPECT_EQ(load_stopwords(dir_, stopwords)->count, 2u);
  EXPECT_EQ(load_synonym_sets(dir_, synonym_sets)->count, 2u);
  EXPECT_EQ(load_stemming_dictionaries(dir_, dictionaries)->count, 2u);
  EXPECT_EQ(search::preset_json(*presets.get("a")), R"({"id":"a","value":{"q":"2"}})");
  // The result has "y" alone, so the first record's "x" is gone.
  EXPECT_EQ(stopwords.lowercase_words("a"), std::vector<std::string>{"y"});
  EXPECT_EQ(synonym_sets.synonyms_of("p"), std::vector<std::string>{"q"});
  // Replaced whole, not merged.
  EXPECT_FALSE(dictionaries.lookup_root("a", "b"));
  EXPECT_EQ(dictionaries.lookup_root("a", "d"), "e");
}

TEST_F(AdminFilesTest, UnreadableFilesAreMovedAsideAndLoadNothing) {
  struct Case {
    const char* file;
    const char* text;
    const char* message;
  };
  // Four kinds of damage: a wrong value type in the second record, a wrong top-level type, a
  // cut-off text and an empty file. Column 42 is where the 5 stands, counted from one. The last
  // two messages stop after the colon, which leaves the parser's own wording open.
  const Case cases[] = {
      {"presets.json", R"([{"id":"a","value":{}},{"id":"b","value":5}])",
       "Failed to load presets from disk: data did not match any variant of untagged enum "
       "PresetValue at line 1 column 42"},
      {"stopwords.json", "{}",
       "Failed to load stopwords from disk: invalid type: map, expected a sequence at line 1 "
       "column 1"},
      {"synonyms.json", "{", "Failed to load synonyms from disk: "},
      {"stemming_dictionaries.json", "", "Failed to load stemming dictionaries from disk: "},
  };
  for (const Case& c : cases) write(c.file, c.text);
  log::LogCapture capture;
  search::PresetRegistry presets;
  search::StopwordRegistry stopwords;
  synonyms::SynonymRegistry synonym_sets;
  stemming::StemmingRegistry dictionaries;
  std::vector<Result<RegistryLoad>> loads;
  // The loads follow the order of the cases, because the loop below pairs them by index.
  loads.push_back(load_presets(dir_, presets));
  loads.push_back(load_stopwords(dir_, stopwords));
  loads.push_back(load_synonym_sets(dir_, synonym_sets));
  loads.push_back(load_stemming_dictionaries(dir_, dictionaries));
  for (std::size_t i = 0; i < loads.size(); ++i) {
    // An unreadable file is not an error to the caller: the load succeeds with found set, a count
    // of zero and the path the file was moved to.
    ASSERT_TRUE(loads[i]) << cases[i].file;
    EXPECT_TRUE(loads[i]->found);
    EXPECT_EQ(loads[i]->count, 0u);
    EXPECT_NE(loads[i]->quarantined_to.find(std::string(cases[i].file) + ".corrupt-"),
              std::string::npos);
    bool logged = false;
    // The events of the four loads are in one capture, so each case searches it by level and
    // message start.
    for (const auto& ev : capture.events()) {
      if (ev.level == log::Level::Error && ev.message.starts_with(cases[i].message)) logged = true;
    }
    EXPECT_TRUE(logged) << cases[i].message;
    // The moved file keeps its bytes.
    EXPECT_EQ(read(fs::path(loads[i]->quarantined_to).filename().string()), cases[i].text);
  }
  // The first preset record was valid and still is not kept: one bad record means nothing of that
  // file is loaded.
  EXPECT_TRUE(presets.list().empty());
  EXPECT_TRUE(stopwords.list().empty());
  EXPECT_TRUE(synonym_sets.list_sets().empty());
  EXPECT_TRUE(dictionaries.dictionary_ids().empty());
  // No original name is left in the directory, so a later load would find these files missing, not
  // damaged.
  for (const std::string& f : files()) EXPECT_NE(f.find(".corrupt-"), std::string::npos) << f;
}

// Both loads succeed with nothing to report, and found tells them apart: true for an empty array,
// false for an absent file. The spaces around the array are accepted.
TEST_F(AdminFilesTest, EmptyArraysAndMissingFilesLogNothing) {
  write("presets.json", " [] ");
  log::LogCapture capture;
  search::PresetRegistry presets;
  search::StopwordRegistry stopwords;
  auto loaded = load_presets(dir_, presets);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->found);
  auto missing = load_stopwords(dir_, stopwords);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_TRUE(capture.events().empty());
  // Loading a missing file does not create it.
  EXPECT_EQ(files(), std::vector<std::string>{"presets.json"});
}

TEST_F(AdminFilesTest, AFailedWriteNamesTheFileKindAndKeepsTheOldFile) {
  write("synonyms.json", "[]");
  fs::remove(dir_ / "synonyms.json");
  // A directory under the target name makes the write fail whatever user runs the test, since a
  // regular file can neither be opened for writing nor renamed over it.
  fs::create_directory(dir_ / "synonyms.json");
  log::LogCapture capture;
  auto st = save_synonym_sets(dir_, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("Failed to persist synonyms: ")) << st.error().message;
  // The failure is both returned to the caller and logged, once.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].target, "halvex::server::routes");
  EXPECT_TRUE(fs::is_directory(dir_ / "synonyms.json"));
}

}  // namespace
}  // namespace halvex::persistence
