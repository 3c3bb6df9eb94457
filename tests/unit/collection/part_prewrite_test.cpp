// The new documents' part of a batch write written ahead of its save (while the merge runs):
// the save takes it and leaves the files a save without it leaves; a save in between, another
// write's part or a failed write make the save write the part itself; a part no save took is
// never loaded, and the next save removes it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "builder/segment_merge.hpp"
#include "collection/collection.hpp"
#include "collection_fixture.hpp"
#include "common/json_write.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"
#include "search/response_json.hpp"
#include "search/search_segment.hpp"

namespace halvex::collection {
namespace {

namespace fs = std::filesystem;
using testing::doc;

constexpr const char* kWords[] = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove"};

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "halvex-prewrite-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<const schema::Schema> batch_schema() {
  schema::Schema s = testing::title_schema("c", false);
  s.fields[1].sort = true;
  return testing::prepared(std::move(s));
}

// `n` documents "<prefix><i>" with two words each.
std::vector<schema::TypedDocument> docs(const std::string& prefix, int n) {
  std::vector<schema::TypedDocument> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(doc(fmt::format("{}{}", prefix, i),
                      fmt::format("{} {}", kWords[i % 7], kWords[(i * 3 + prefix.size()) % 7]), i));
  }
  return out;
}

// Every regular file under `dir`/indexes by relative path, with its bytes.
std::map<std::string, std::string> index_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(dir) / "indexes";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = bytes.str();
  }
  return out;
}

// What a bundle answers: its live documents and a few searches.
std::string answers(const index::IndexBundle& bundle, const schema::Schema& schema) {
  std::string out;
  for (const auto& d : live_documents(bundle, nullptr)) {
    out += d.id + " " + common::write_json(d.to_json(schema)) + "\n";
  }
  for (const auto& seg : bundle.segments) {
    for (const char* q : {"amber", "cedr", "gro", "*"}) {
      search::SearchRequest r;
      r.q = q;
      r.query_by = {"title"};
      r.prefix = true;
      r.num_typos = 1;
      r.per_page = 250;
      r.sort_by = "rank:asc";
      auto res =
          search::search_segment(*seg, schema, r, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (!res) return "error: " + res.error().message;
      res->search_time_ms = 0;
      res->search_time_us = 0;
      res->filter_ms = res->text_ms = res->vector_ms = res->facet_ms = res->sort_ms = 0;
      res->deferred_filter_ms = 0;
      out += search::write_search_response(std::move(*res)) + "\n";
    }
  }
  return out;
}

std::string loaded_answers(const std::string& dir, const std::shared_ptr<const schema::Schema>& s) {
  auto loaded = persistence::load_index_bundle(dir, "c", s);
  if (!loaded) return "error: " + loaded.error().message;
  if (!*loaded) return "nothing stored";
  return answers(**loaded, *s);
}

// A saver that counts its calls; the first `failures` of them write a stray file and fail.
persistence::SegmentSaver counting_saver(int& calls, int failures = 0) {
  return [&calls, failures](const std::string& data_dir, const std::string& key,
                            const index::IndexSegment& seg) -> Result<std::chrono::nanoseconds> {
    if (++calls <= failures) {
      const fs::path at = fs::path(data_dir) / "indexes" / key;
      fs::create_directories(at);
      std::ofstream(at / "half_written") << "x";
      return fail(ErrorKind::Io, "No space left on device");
    }
    return persistence::default_segment_saver()(data_dir, key, seg);
  };
}

std::uint64_t manifest_parts(const std::string& dir) {
  auto m = persistence::read_manifest_file(persistence::segments_dir(dir, "c") + "/manifest.bin");
  return m ? m->segment_count : 0;
}

// The directory a part `i` of the generation the manifest names has.
fs::path part_dir(const std::string& dir, std::uint32_t i) {
  auto m = persistence::read_manifest_file(persistence::segments_dir(dir, "c") + "/manifest.bin");
  return fs::path(dir) / "indexes" / persistence::segment_key("c", m ? m->generation : 0, i);
}

// The batch write of `added` over `from`; with `prewrite_into`, the new documents' part is
// written there from the merge's callback (its result in `prewritten`).
index::IndexBundle write(
    const std::shared_ptr<const schema::Schema>& s, const index::IndexBundle& from,
    std::vector<schema::TypedDocument> added, const std::string* prewrite_into = nullptr,
    Result<bool>* prewritten = nullptr,
    const persistence::SegmentSaver& saver = persistence::default_segment_saver()) {
  builder::AppendedReady ready;
  if (prewrite_into != nullptr) {
    ready = [&](const index::AppendedSegment& app) {
      auto r = persistence::prewrite_appended_part(*prewrite_into, "c", app, saver);
      if (prewritten != nullptr) *prewritten = r;
    };
  }
  ::testing::internal::CaptureStderr();
  index::IndexBundle next =
      builder::rebuild_bundle_with_documents(s, from, std::nullopt, std::move(added), ready);
  ::testing::internal::GetCapturedStderr();
  return next;
}

Result<std::chrono::nanoseconds> persist(
    const std::string& dir, const index::IndexBundle& b,
    const persistence::SegmentSaver& saver = persistence::default_segment_saver()) {
  ::testing::internal::CaptureStderr();
  auto r = persistence::persist_bundle(dir, "c", b, saver);
  ::testing::internal::GetCapturedStderr();
  return r;
}

// Writes of a few documents save as parts; each part written ahead is the one the save takes
// (no second write), and the files equal those of the same saves without writing ahead. A
// write too large to append writes nothing ahead.
TEST(PartPrewrite, ThePartWrittenAheadIsTheSavedPart) {
  const auto s = batch_schema();
  TempDir ahead_dir, plain_dir;
  const std::string ahead = ahead_dir.path() + "/d";
  const std::string plain = plain_dir.path() + "/d";
  index::IndexBundle a = write(s, index::IndexBundle::empty(s), docs("a", 60));
  index::IndexBundle p = a;
  ASSERT_TRUE(persist(ahead, a));
  ASSERT_TRUE(persist(plain, p));

  struct Step {
    std::string prefix;
    int count;
    bool appends;
  };
  const std::vector<Step> steps = {
      {"b", 5, true}, {"c", 1, true}, {"d", 9, true}, {"e", 90, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.prefix);
    Result<bool> prewritten = false;
    a = write(s, a, docs(step.prefix, step.count), &ahead, &prewritten);
    p = write(s, p, docs(step.prefix, step.count));
    ASSERT_TRUE(prewritten) << prewritten.error().message;
    EXPECT_EQ(*prewritten, step.appends);
    int saves = 0;
    ASSERT_TRUE(persist(ahead, a, counting_saver(saves)));
    EXPECT_EQ(saves, step.appends ? 0 : 1);
    ASSERT_TRUE(persist(plain, p));
    if (step.appends) {
      EXPECT_GT(manifest_parts(ahead), 1u);
    }

    EXPECT_EQ(index_files(ahead), index_files(plain));
    const std::string want = answers(a, *s);
    ASSERT_EQ(want.find("error"), std::string::npos) << want.substr(0, 300);
    ASSERT_NE(want.find("\"found\":"), std::string::npos) << want.substr(0, 300);
    EXPECT_EQ(answers(p, *s), want);
    EXPECT_EQ(loaded_answers(ahead, s), want);
  }
}

// A part written ahead that the save cannot take as it is: a save of another bundle in
// between (which removes it or puts another part there), or a later write's part. The save
// writes what it needs itself, and the reload answers as the saved bundle.
TEST(PartPrewrite, APartMadeStaleBeforeTheSaveIsWrittenAgain) {
  const auto s = batch_schema();
  enum class Between { SaveOfThePrevious, SaveOfAnotherWrite, PrewriteOfAnotherWrite };
  for (const Between between :
       {Between::SaveOfThePrevious, Between::SaveOfAnotherWrite, Between::PrewriteOfAnotherWrite}) {
    SCOPED_TRACE(static_cast<int>(between));
    TempDir tmp;
    const std::string dir = tmp.path() + "/d";
    const index::IndexBundle base = write(s, index::IndexBundle::empty(s), docs("a", 40));
    ASSERT_TRUE(persist(dir, base));
    Result<bool> prewritten = false;
    const index::IndexBundle mine = write(s, base, docs("m", 4), &dir, &prewritten);
    ASSERT_TRUE(prewritten && *prewritten);
    const fs::path part = part_dir(dir, 1);
    ASSERT_TRUE(fs::is_directory(part));

    switch (between) {
      case Between::SaveOfThePrevious:
        ASSERT_TRUE(persist(dir, base));
        EXPECT_FALSE(fs::exists(part));  // pruned: the manifest names one part
        break;
      case Between::SaveOfAnotherWrite: {
        const index::IndexBundle other = write(s, base, docs("o", 3));
        ASSERT_TRUE(persist(dir, other));
        EXPECT_EQ(manifest_parts(dir), 2u);
        EXPECT_EQ(loaded_answers(dir, s), answers(other, *s));
        break;
      }
      case Between::PrewriteOfAnotherWrite: {
        Result<bool> other_written = false;
        (void)write(s, base, docs("o", 3), &dir, &other_written);
        ASSERT_TRUE(other_written && *other_written);
        break;
      }
    }
    int saves = 0;
    ASSERT_TRUE(persist(dir, mine, counting_saver(saves)));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(loaded_answers(dir, s), answers(mine, *s));
  }
}

// A failed write ahead leaves nothing at the part's place; the save then writes the part
// itself: when that fails too, the error stands and the files answer as before the write;
// when it succeeds, as after it. A part written ahead whose write is given up is never
// loaded, and the next save removes it.
TEST(PartPrewrite, FailedOrAbandonedPartsAreNeitherLoadedNorKept) {
  const auto s = batch_schema();
  TempDir tmp;
  const std::string dir = tmp.path() + "/d";
  const index::IndexBundle base = write(s, index::IndexBundle::empty(s), docs("a", 40));
  ASSERT_TRUE(persist(dir, base));
  const std::string before = answers(base, *s);
  ASSERT_EQ(loaded_answers(dir, s), before);

  // Abandoned (the write rolled back before its save): not loaded, then pruned.
  Result<bool> prewritten = false;
  (void)write(s, base, docs("x", 4), &dir, &prewritten);
  ASSERT_TRUE(prewritten && *prewritten);
  const fs::path part = part_dir(dir, 1);
  ASSERT_TRUE(fs::is_directory(part));
  EXPECT_EQ(loaded_answers(dir, s), before);
  ASSERT_TRUE(persist(dir, base));
  EXPECT_FALSE(fs::exists(part));

  // Failed, and the save fails as well: an error, nothing named, as before.
  int calls = 0;
  const auto failing = counting_saver(calls, 1000);
  const index::IndexBundle mine = write(s, base, docs("m", 4), &dir, &prewritten, failing);
  ASSERT_FALSE(prewritten);
  EXPECT_EQ(prewritten.error().message, "No space left on device");
  EXPECT_FALSE(fs::exists(part)) << "the failed write's files are removed";
  EXPECT_FALSE(persist(dir, mine, failing));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(manifest_parts(dir), 1u);
  EXPECT_EQ(loaded_answers(dir, s), before);

  // Failed ahead, then saved: the save writes the part.
  calls = 0;
  const auto first_fails = counting_saver(calls, 1);
  const index::IndexBundle again = write(s, base, docs("m", 4), &dir, &prewritten, first_fails);
  ASSERT_FALSE(prewritten);
  ASSERT_TRUE(persist(dir, again, first_fails));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(manifest_parts(dir), 2u);
  EXPECT_FALSE(fs::exists(part_dir(dir, 1) / "half_written"));
  EXPECT_EQ(loaded_answers(dir, s), answers(again, *s));
}

}  // namespace
}  // namespace halvex::collection
