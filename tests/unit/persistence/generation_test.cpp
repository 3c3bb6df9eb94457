// Segment generations: names, the claim, the manifest record and persist_bundle's pruning.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <roaring/roaring.hh>
#include <set>
#include <thread>

#include "bundle_test_support.hpp"
#include "common/base64.hpp"
#include "common/container_file.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

using namespace testing;

// Checks how an index bundle's segments are laid out on disk under numbered gen_N directories,
// using real temporary directories and saver functions passed into persist_bundle. A claim
// reserves a number above those already present, a save writes or links its segments under that
// number, the manifest then names the generation, and pruning removes what it replaced. Claims,
// builds and saves also run on several threads, because they share one directory tree. Listings
// from names_in are compared as sets, so directory order does not matter; a directory that cannot
// be opened gives an empty set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

TEST(GenerationTest, NamesAndKeys) {
  // Generation 0 is the layout without a gen_ directory, so its key is one path component shorter.
  // Segment numbers are padded to eight digits: 12 becomes 00000012.
  EXPECT_EQ(segment_key("books", 3, 12), "books/segments/gen_3/seg_00000012");
  EXPECT_EQ(segment_key("books", 0, 1), "books/segments/seg_00000001");
  EXPECT_EQ(parse_generation_name("gen_10"), 10u);
  // One leading plus sign is accepted. A minus sign, a space, a second plus or a trailing letter
  // makes the name unparsable, as the list below shows.
  EXPECT_EQ(parse_generation_name("gen_+5"), 5u);
  // 18446744073709551615 is 2^64 - 1, the largest std::uint64_t. The refused list holds the number
  // one higher, so overflow is a parse failure and not a wrap to 0.
  EXPECT_EQ(parse_generation_name("gen_18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"gen_", "gen_+", "gen_x", "gen_-1", "gen_1a", "gen_ 1", "gen_++1",
                          "gen_18446744073709551616", "xgen_1"}) {
    EXPECT_FALSE(parse_generation_name(bad)) << bad;
  }
  EXPECT_EQ(parse_segment_name("seg_00000002"), 2u);
  // 4294967296 is 2^32, one more than a 32-bit segment number can hold.
  EXPECT_FALSE(parse_segment_name("seg_4294967296"));
}

TEST(GenerationTest, CollectionNamesThatLeaveTheirDirectoryAreRefused) {
  TaggedTempDir dir("gen");
  // The collection name becomes a path component, so dot names and names with a separator would
  // lead out of the collection's own directory. A backslash is refused on every platform, even
  // where it is an ordinary character.
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b"}) {
    auto claimed = claim_segment_generation(dir.str(), bad);
    ASSERT_FALSE(claimed) << bad;
    EXPECT_EQ(claimed.error().kind, ErrorKind::BadRequest);
  }
  // The explicit length keeps the NUL and the byte after it. Built from the literal alone, the
  // string would end at the NUL and be the valid name "a", so this case would test nothing.
  EXPECT_FALSE(claim_segment_generation(dir.str(), std::string("a\0b", 3)));
  // This check has to come before the accepted claim below, since a successful claim creates
  // directories under indexes.
  EXPECT_FALSE(fs::exists(dir.path / "indexes"));
  EXPECT_TRUE(claim_segment_generation(dir.str(), "a.b c"));
}

TEST(GenerationTest, ClaimSkipsManifestAndDirectories) {
  TaggedTempDir dir("gen");
  const fs::path segs = segments_dir(dir.str(), "c");
  // With nothing on disk the first claim is 1, which leaves 0 for the layout without generation
  // directories.
  EXPECT_EQ(claim_segment_generation(dir.str(), "c"), 1u);
  EXPECT_TRUE(fs::is_directory(segs / "gen_1"));

  // Unparsable manifest, gen_3 and gen_9: the next claim is 10; gen_10 taken gives 11.
  ASSERT_TRUE(common::write_container_file((segs / "manifest.bin").string(), "{not json"));
  fs::create_directories(segs / "gen_3");
  fs::create_directories(segs / "gen_9");
  // gen_x does not parse as a generation, so it neither counts towards the highest number nor
  // makes the claim fail.
  fs::create_directories(segs / "gen_x");
  EXPECT_EQ(claim_segment_generation(dir.str(), "c"), 10u);
  EXPECT_EQ(claim_segment_generation(dir.str(), "c"), 11u);

  // A manifest naming a later generation than any directory.
  SegmentsManifest m;
  // The highest directory is gen_11 by now, so a result of 41 can only come from the manifest. The
  // claim goes one above the larger of the two sources, 40 and 11.
  m.generation = 40;
  ASSERT_TRUE(write_manifest_file((segs / "manifest.bin").string(), m));
  EXPECT_EQ(claim_segment_generation(dir.str(), "c"), 41u);
}

TEST(GenerationTest, ConcurrentClaimsNeverShare) {
  TaggedTempDir dir("gen");
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread appends only to its own got[t], and got is never resized, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto g = claim_segment_generation(dir.str(), "c");
        if (g) got[t].push_back(*g);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // 8 threads with 20 claims each give 160 numbers. The set drops duplicates and failed claims add
  // nothing, so a smaller size means either a shared number or a failed claim.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(GenerationTest, ClaimFailsOnUnwritableDataDir) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  TaggedTempDir dir("gen");
  // Without the write bit the directory can still be listed and searched but takes no new entries,
  // so the claim fails when it has to create its directories.
  fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  auto g = claim_segment_generation(dir.str(), "c");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, ErrorKind::Io);
}

TEST(ManifestTest, JsonFormAndReading) {
  index::IndexBundle b = bundle_of({120000});
  auto m = manifest_for_bundle(b, 7);
  // The text is compared byte for byte, which fixes the order of the keys as well as their values.
  EXPECT_EQ(manifest_to_json(m),
            R"({"segment_count":1,"generation":7,"base_doc_ids":[0],"doc_counts":[120000],)"
            R"("deleted_per_segment_b64":["OjAAAAAAAAA="]})");
  EXPECT_EQ(manifest_from_json(manifest_to_json(m)), m);

  // Keys may come in another order, the unknown key x is ignored, and a missing generation or
  // deletion list reads as 0 or empty. The other three fields are required or optional as the
  // cases below show.
  auto minimal =
      manifest_from_json(R"({"doc_counts":[],"x":1,"segment_count":0,"base_doc_ids":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->generation, 0u);
  EXPECT_TRUE(minimal->deleted_per_segment_b64.empty());

  struct Bad {
    const char* text;
    const char* message_start;
  } bad[] = {
      {R"({"generation":1,"base_doc_ids":[],"doc_counts":[]})", "missing field `segment_count`"},
      {R"({"segment_count":1,"doc_counts":[]})", "missing field `base_doc_ids`"},
      {R"({"segment_count":-1,"base_doc_ids":[],"doc_counts":[]})", "invalid value"},
      {R"({"segment_count":1,"base_doc_ids":["a"],"doc_counts":[]})", "invalid type"},
      {R"({"segment_count":1,"base_doc_ids":[],"doc_counts":[]} x)", "trailing characters"},
  };
  for (const auto& c : bad) {
    auto r = manifest_from_json(c.text);
    // An ASSERT and not an EXPECT, because the lines below call error(), which needs a failed
    // result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
}

TEST(PersistBundleTest, FirstSaveWritesGenerationOne) {
  TaggedTempDir dir("persist");
  auto b = bundle_of({3});
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  const fs::path segs = segments_dir(dir.str(), "c");
  // Equality of the whole set also shows that no temporary file is left beside the manifest.
  EXPECT_EQ(names_in(segs), (std::set<std::string>{"gen_1", "manifest.bin"}));
  EXPECT_TRUE(fs::is_directory(segs / "gen_1" / "seg_00000000" / "columnstore"));
  auto m = read_manifest_file((segs / "manifest.bin").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 1u);
  EXPECT_EQ(m->segment_count, 1u);
  EXPECT_EQ(m->doc_counts, std::vector<std::uint32_t>{3});
}

TEST(PersistBundleTest, PrunesOldGenerationsOldLayoutAndTextDirs) {
  TaggedTempDir dir("persist");
  const fs::path segs = segments_dir(dir.str(), "c");
  const fs::path text = dir.path / "text" / "c" / "segments";
  // Pruning goes by the parsed name: gen_2, gen_10 and seg_00000000 parse and are removed, while
  // gen_x, gen_, gen_+ and other do not parse and have to survive.
  for (const char* d : {"gen_2", "gen_10", "gen_x", "gen_", "gen_+", "seg_00000000", "other"}) {
    fs::create_directories(segs / d);
  }
  // The text tree already has a gen_11, the number the save is going to claim, so that directory
  // is kept and gen_2 goes. The claim does not count text directories, or it would take 12.
  for (const char* d : {"gen_2", "gen_11", "gen_x"}) fs::create_directories(text / d);
  auto b = bundle_of({1, 2});
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  // gen_10 present: the claim takes 11 and the save removes gen_10 (an interrupted save).
  EXPECT_EQ(names_in(segs),
            (std::set<std::string>{"gen_11", "gen_x", "gen_", "gen_+", "other", "manifest.bin"}));
  EXPECT_EQ(names_in(segs / "gen_11"), (std::set<std::string>{"seg_00000000", "seg_00000001"}));
  EXPECT_EQ(names_in(text), (std::set<std::string>{"gen_11", "gen_x"}));
}

TEST(PersistBundleTest, ShrunkPersistedBundleDropsSurplusSegments) {
  TaggedTempDir dir("persist");
  auto five = bundle_of({1, 1, 1, 1, 1});
  ASSERT_TRUE(persist_bundle(dir.str(), "c", five, fake_save));
  const fs::path gen = fs::path(segments_dir(dir.str(), "c")) / "gen_1";
  ASSERT_EQ(names_in(gen).size(), 5u);

  auto two = bundle_of({1, 1});
  // Generation 1 with persisted set says that the bundle's segments already lie in gen_1. The save
  // then only rewrites the manifest and removes seg_00000002 to seg_00000004, so the saver is
  // never called.
  two.generation = 1;
  two.persisted = true;
  int saves = 0;
  SegmentSaver counting = [&](const std::string& d, const std::string& k,
                              const index::IndexSegment& s) {
    ++saves;
    return fake_save(d, k, s);
  };
  ASSERT_TRUE(persist_bundle(dir.str(), "c", two, counting));
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(names_in(gen), (std::set<std::string>{"seg_00000000", "seg_00000001"}));
  auto m = read_manifest_file((gen.parent_path() / "manifest.bin").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->segment_count, 2u);
  EXPECT_EQ(m->generation, 1u);
}

TEST(PersistBundleTest, GenerationZeroKeepsOldLayoutSegmentsAndDropsGenerations) {
  TaggedTempDir dir("persist");
  const fs::path segs = segments_dir(dir.str(), "c");
  for (const char* d : {"seg_00000000", "seg_00000001", "seg_00000002", "gen_4"}) {
    fs::create_directories(segs / d);
  }
  auto b = bundle_of({1, 1});
  b.persisted = true;  // restored from the older layout, generation 0
  // The manifest written here names segments 0 and 1 directly under the segments directory.
  // seg_00000002 is beyond the bundle's two segments and gen_4 is named by no manifest, so both
  // are removed.
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  EXPECT_EQ(names_in(segs),
            (std::set<std::string>{"seg_00000000", "seg_00000001", "manifest.bin"}));
}

TEST(PersistBundleTest, FailedSegmentSaveKeepsPreviousManifest) {
  TaggedTempDir dir("persist");
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  int calls = 0;
  SegmentSaver failing = [&](const std::string& d, const std::string& k,
                             const index::IndexSegment& s) -> Result<std::chrono::nanoseconds> {
    // The first segment succeeds and the second fails, so the new generation is only partly
    // written when the save stops.
    if (++calls == 2) return fail(Error::from_errno(28, "write: "));
    return fake_save(d, k, s);
  };
  auto r = persist_bundle(dir.str(), "c", bundle_of({1, 1, 1}), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, 28);
  // The manifest still names generation 1 and its directory is still there. This holds because the
  // manifest is replaced only after the segments are written, and pruning does not run after a
  // failure; in another order a failed save could lose the last complete one.
  auto m = read_manifest_file(segments_dir(dir.str(), "c") + "/manifest.bin");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 1u);
  EXPECT_TRUE(fs::is_directory(fs::path(segments_dir(dir.str(), "c")) / "gen_1"));
}

// A build writes its generation outside the save lock: saves beside it (a snapshot's, of the
// index the build will replace) leave it and its text directory alone until the claim ends.
TEST(PersistBundleTest, SavesLeaveAClaimedGenerationUntilItIsReleased) {
  TaggedTempDir dir("persist");
  const fs::path segs = segments_dir(dir.str(), "c");
  const fs::path text = dir.path / "text" / "c" / "segments";
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  // This returns an object that keeps the number marked as claimed until release() or its
  // destruction, whereas claim_segment_generation returns the bare number.
  auto claim = claim_build_generation(dir.str(), "c");
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->generation(), 2u);
  EXPECT_TRUE(generation_claimed(dir.str(), "c", 2));
  EXPECT_FALSE(generation_claimed(dir.str(), "other", 2));
  ASSERT_TRUE(fake_save(dir.str(), segment_key("c", 2, 0), *segment_of(4)));
  fs::create_directories(text / "gen_2");

  // The index as it was, saved again in place and as a new generation.
  auto loaded = bundle_of({1});
  loaded.generation = 1;
  loaded.persisted = true;
  ASSERT_TRUE(persist_bundle(dir.str(), "c", loaded, fake_save));
  // This bundle is not marked as persisted, so it claims a new number, 3, as gen_2 exists. Pruning
  // then removes gen_1, which the manifest no longer names, but spares the claimed gen_2.
  ASSERT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  EXPECT_EQ(names_in(segs), (std::set<std::string>{"gen_2", "gen_3", "manifest.bin"}));
  EXPECT_TRUE(fs::is_directory(segs / "gen_2" / "seg_00000000" / "columnstore"));
  EXPECT_TRUE(fs::is_directory(text / "gen_2"));

  // The build's bundle installed and saved names its generation; released, nothing else is.
  auto built = bundle_of({4});
  built.generation = 2;
  built.persisted = true;
  // The manifest goes back from generation 3 to 2 here and gen_3 is pruned, so what keeps a
  // generation is being named or claimed, not having the highest number.
  ASSERT_TRUE(persist_bundle(dir.str(), "c", built, fake_save));
  EXPECT_EQ(names_in(segs), (std::set<std::string>{"gen_2", "manifest.bin"}));
  claim->release();
  EXPECT_FALSE(generation_claimed(dir.str(), "c", 2));

  // A claim released without an install leaves an orphan that the next save prunes.
  {
    auto orphan = claim_build_generation(dir.str(), "c");
    ASSERT_TRUE(orphan);
    // gen_3 was pruned above, so 2 is the highest number left and 3 is given out again.
    EXPECT_EQ(orphan->generation(), 3u);
    ASSERT_TRUE(persist_bundle(dir.str(), "c", built, fake_save));
    EXPECT_TRUE(fs::is_directory(segs / "gen_3"));
  }
  ASSERT_TRUE(persist_bundle(dir.str(), "c", built, fake_save));
  EXPECT_EQ(names_in(segs), (std::set<std::string>{"gen_2", "manifest.bin"}));
  auto m = read_manifest_file((segs / "manifest.bin").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation, 2u);
  EXPECT_EQ(m->doc_counts, std::vector<std::uint32_t>{4});
}

// Builds claiming and writing beside saves that prune: a claimed generation is never removed
// between its claim and its release, however the two interleave.
TEST(PersistBundleTest, ConcurrentSavesNeverRemoveAClaimedGeneration) {
  TaggedTempDir dir("persist");
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) EXPECT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1}), fake_save));
  });
  std::vector<std::thread> builds;
  for (int t = 0; t < 3; ++t) {
    builds.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto claim = claim_build_generation(dir.str(), "c");
        // A failed ASSERT returns from the lambda only: it ends this build's loop, while the other
        // threads go on.
        ASSERT_TRUE(claim);
        const std::string key = segment_key("c", claim->generation(), 0);
        ASSERT_TRUE(fake_save(dir.str(), key, *segment_of(2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // saves run meanwhile
        EXPECT_TRUE(fs::is_directory(dir.path / "indexes" / key / "columnstore")) << key;
      }
    });
  }
  for (auto& th : builds) th.join();
  // The saver is stopped only after the builds have joined, so that pruning keeps running through
  // every claim they make.
  done = true;
  saver.join();
}

// A manifest never names directories that are not there: a persisted bundle whose files are
// gone is written again as a new generation.
TEST(PersistBundleTest, APersistedBundleWhoseDirectoriesAreGoneIsWrittenAgain) {
  TaggedTempDir dir("persist");
  auto b = bundle_of({1, 2});
  // gen_5 was never created, so the bundle's claim to be persisted there is untrue.
  b.generation = 5;
  b.persisted = true;
  ASSERT_TRUE(persist_bundle(dir.str(), "c", b, fake_save));
  auto m = read_manifest_file(segments_dir(dir.str(), "c") + "/manifest.bin");
  ASSERT_TRUE(m);
  EXPECT_NE(m->generation, 5u);
  ASSERT_EQ(m->segment_count, 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(fs::is_directory(dir.path / "indexes" / segment_key("c", m->generation, i)));
  }
  auto r = load_index_bundle(dir.str(), "c", std::make_shared<const schema::Schema>(), fake_load);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(*r);
  // The two segments hold 1 and 2 documents, so a load through the new manifest counts 3.
  EXPECT_EQ((*r)->doc_count, 3u);
}

TEST(PersistBundleTest, SavesOfOneCollectionDoNotInterleave) {
  TaggedTempDir dir("persist");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  SegmentSaver slow = [&](const std::string& d, const std::string& k,
                          const index::IndexSegment& s) {
    // fetch_add returns the count before the addition, so anything but 0 means that another save
    // is between the two counter updates. The sleep widens that window.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
    return fake_save(d, k, s);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(persist_bundle(dir.str(), "c", bundle_of({1, 1}), slow));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlapped);
  // The last save's generation is the only one left, and it is complete.
  const fs::path segs = segments_dir(dir.str(), "c");
  // The threads finish in no fixed order, so the expected generation is read from the manifest
  // instead of being written out.
  auto m = read_manifest_file((segs / "manifest.bin").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(names_in(segs),
            (std::set<std::string>{fmt::format("gen_{}", m->generation), "manifest.bin"}));
}

TEST(PersistBundleTest, SavedSegmentsAreLinkedIntoTheNextGeneration) {
  TaggedTempDir dir("persist");
  const fs::path segs = segments_dir(dir.str(), "c");
  std::vector<std::string> written;
  SegmentSaver recording = [&](const std::string& d, const std::string& k,
                               const index::IndexSegment& s) {
    // A key is recorded only when the saver is called. Linked segments leave no entry, which is
    // how this test tells linking from writing.
    written.push_back(k);
    return fake_save(d, k, s);
  };
  auto first = bundle_of({4, 5});
  ASSERT_TRUE(persist_bundle(dir.str(), "c", first, recording));
  ASSERT_EQ(written.size(), 2u);

  // The same two segment objects and a new one: only the new one is written; the others'
  // files come over by hard link and outlive the pruned generation.
  auto second = first;
  second.segments.push_back(segment_of(6));
  // deleted runs parallel to segments, so the added segment needs a bitmap of its own.
  second.deleted.emplace_back();
  // The deletion changes the bundle's bitmap and not the segment object, so segment 0 is still
  // linked and not written again.
  second.deleted[0].add(1);
  written.clear();
  ASSERT_TRUE(persist_bundle(dir.str(), "c", second, recording));
  EXPECT_EQ(written, std::vector<std::string>{"c/segments/gen_2/seg_00000002"});
  EXPECT_EQ(names_in(segs), (std::set<std::string>{"gen_2", "manifest.bin"}));
  auto loaded = load_index_bundle(dir.str(), "c", first.schema, fake_load);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->segments.size(), 3u);
  EXPECT_EQ((*loaded)->segments[0]->doc_count(), 4u);
  EXPECT_EQ((*loaded)->segments[1]->doc_count(), 5u);
  EXPECT_EQ((*loaded)->segments[2]->doc_count(), 6u);
  // The segments hold 4 + 5 + 6 = 15 documents, less the one deleted from segment 0.
  EXPECT_EQ((*loaded)->doc_count, 14u);

  // Loaded segments are linked too; a segment whose files are gone is written again.
  auto third = **loaded;
  // With the generation and the persisted flag cleared, the save has to build a new generation
  // instead of only rewriting the manifest of gen_2.
  third.generation = 0;
  third.persisted = false;
  fs::remove_all(segs / "gen_2" / "seg_00000001");
  written.clear();
  ASSERT_TRUE(persist_bundle(dir.str(), "c", third, recording));
  EXPECT_EQ(written, std::vector<std::string>{"c/segments/gen_3/seg_00000001"});
  EXPECT_TRUE(fs::exists(segs / "gen_3" / "seg_00000000" / "count"));
  std::ifstream count(segs / "gen_3" / "seg_00000002" / "count");
  std::string text;
  count >> text;
  EXPECT_EQ(text, "6");

  // A packed copy of a saved segment is linked like the original.
  auto copied = third;
  // This is a new object with the same content. Without the note on the next line the save would
  // not know it and would write it.
  copied.segments[2] = segment_of(6);
  note_segment_copy(third.segments[2], copied.segments[2]);
  copied.generation = 0;
  written.clear();
  ASSERT_TRUE(persist_bundle(dir.str(), "c", copied, recording));
  EXPECT_TRUE(written.empty());

  // Another segment object at a position saved before is written, never linked.
  auto fourth = copied;
  // gen_4 has files for position 0, but they belong to another object. Linking by position would
  // bring back the old segment's 4 documents in place of these 7.
  fourth.segments[0] = segment_of(7);
  fourth.generation = 0;
  written.clear();
  ASSERT_TRUE(persist_bundle(dir.str(), "c", fourth, recording));
  EXPECT_EQ(written, std::vector<std::string>{"c/segments/gen_5/seg_00000000"});
}

// The memory tidy packs segments while a save may be writing them: a copy noted then is
// recorded when that save ends, so the next save links it instead of writing it again.
TEST(PersistBundleTest, CopyNotedDuringItsOriginalsSaveIsLinked) {
  TaggedTempDir dir("persist");
  auto first = bundle_of({4});
  const auto copy = segment_of(4);
  std::vector<std::string> written;
  SegmentSaver packing_meanwhile = [&](const std::string& d, const std::string& k,
                                       const index::IndexSegment& s) {
    written.push_back(k);
    // The address comparison picks out the original. The note arrives before fake_save has written
    // the files, so at this moment there is no finished save of the original to tie the copy to.
    if (&s == first.segments[0].get()) note_segment_copy(first.segments[0], copy);
    return fake_save(d, k, s);
  };
  ASSERT_TRUE(persist_bundle(dir.str(), "c", first, packing_meanwhile));
  ASSERT_EQ(written.size(), 1u);

  auto packed = first;
  packed.segments[0] = copy;
  packed.generation = 0;
  packed.persisted = false;
  written.clear();
  ASSERT_TRUE(persist_bundle(dir.str(), "c", packed, packing_meanwhile));
  EXPECT_TRUE(written.empty());
}

}  // namespace
}  // namespace halvex::persistence
