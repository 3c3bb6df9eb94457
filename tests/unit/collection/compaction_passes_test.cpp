// Segment and overlay passes, the scheduler and the memory probe.
#include "collection/compaction_passes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "collection/compaction_scheduler.hpp"
#include "collection/memory.hpp"
#include "collection_fixture.hpp"
#include "common/log_capture.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::title_schema;

// A realtime collection whose bundle holds `segments` segments of 3 documents each.
std::shared_ptr<Collection> with_segments(CollectionRegistry& r, std::string name, int segments) {
  auto c = *r.create_collection(title_schema(std::move(name)));
  int n = 0;
  for (int s = 0; s < segments; ++s) {
    // `n` runs on across rounds, so every id is new and no upsert replaces an earlier document.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->overlay_upsert(doc("d" + std::to_string(n++), "t")));
    // By now `n` is past this round's three ids, so `n - 4` is the last document of the previous
    // round: with s = 1, n is 6 and d2 goes. Each round but the first deletes one, so 8 segments
    // leave 24 - 7 = 17 live documents.
    if (s > 0) c->overlay_delete("d" + std::to_string(n - 4));  // a deletion in an older segment
    // Compacting inside the loop turns each round's writes into a segment of their own; a single
    // call after it would see all the writes as one overlay.
    c->compact_overlay();
  }
  EXPECT_EQ(c->current_bundle()->segments.size(), static_cast<std::size_t>(segments));
  return c;
}

TEST(CompactSegments, EightSmallSegmentsBecomeOne) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = with_segments(r, "eight", 8);
  const std::uint32_t live = c->num_documents();
  log::LogCapture capture;
  ASSERT_TRUE(compact_segments(r.data_dir(), c, r.hooks()));
  auto b = c->current_bundle();
  ASSERT_EQ(b->segments.size(), 1u);
  EXPECT_EQ(b->segments[0]->doc_offset, 0u);
  // The merge leaves deleted documents out of the new segment instead of carrying their bits over,
  // so its bitmap starts empty and the bundle's count equals the live count.
  EXPECT_TRUE(b->deleted[0].isEmpty());
  EXPECT_EQ(b->doc_count, live);
  EXPECT_EQ(c->num_documents(), live);
  auto events = capture.find("Segment compaction");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("original_segments"), "8");
  EXPECT_EQ(events[0].field("new_segments"), "1");
}

// The detached save counts as queued before compact_segments returns, and ends with the save.
TEST(CompactSegments, DetachedSaveIsQueuedBeforeItsThreadRuns) {
  // `m` guards the three values below, which the test shares with the thread that saves.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int queued = 0;
  int ended = 0;
  StorageHooks hooks;
  hooks.persist_bundle = [&](const std::filesystem::path&, const std::string&,
                             const index::IndexBundle&) -> Status {
    std::unique_lock lock(m);
    // Holding the save here until the test sets `release` makes the check that nothing has ended
    // yet independent of thread timing.
    cv.wait(lock, [&] { return release; });
    return {};
  };
  hooks.save_queued = [&] {
    std::lock_guard lock(m);
    ++queued;
    // The returned callback marks the end of the save. It refers to locals of this test, so the
    // test has to wait for it before they go out of scope.
    return std::function<void()>([&] {
      std::lock_guard inner(m);
      ++ended;
      cv.notify_all();
    });
  };
  // The registry gets empty hooks and `hooks` goes to `compact_segments` alone, so the setup
  // compactions cannot add to `queued`.
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = with_segments(r, "queued", 8);
  const auto dir =
      std::filesystem::temp_directory_path() / ("hx-queued-save-" + std::to_string(::getpid()));
  ASSERT_TRUE(compact_segments(dir, c, hooks));
  {
    std::unique_lock lock(m);
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(ended, 0);
    release = true;
    cv.notify_all();
    // Waiting releases `m`, which the save needs in order to see `release` and then to count its
    // end.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return ended == 1; }));
  }
  std::filesystem::remove_all(dir);
}

TEST(CompactSegments, SevenSegmentsAreLeftAlone) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = with_segments(r, "seven", 7);
  // Holding the old bundle lets the last check compare pointers: a refused pass publishes no new
  // bundle, not even an equal one.
  auto before = c->current_bundle();
  EXPECT_FALSE(compact_segments(r.data_dir(), c, r.hooks()));
  EXPECT_EQ(c->current_bundle(), before);
}

TEST(CompactSegments, GroupPlanning) {
  EXPECT_EQ(plan_groups({}), std::vector<std::size_t>{});
  // The result lists where each group ends, exclusive. 5 + 5 fills the budget of 10 exactly and
  // still fits, so the groups are [0, 2) and [2, 3).
  EXPECT_EQ(plan_groups({5, 5, 5}, 10), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(plan_groups({20, 1, 1}, 10), (std::vector<std::size_t>{1, 3}));  // oversized alone
  // The sum of these two sizes does not fit in 64 bits, yet each must still get its own group.
  EXPECT_EQ(plan_groups({UINT64_MAX, UINT64_MAX}, kGroupByteBudget),
            (std::vector<std::size_t>{1, 2}));
  // 32 + id + (16 + 5 for "hello") + (16 + 4 for int32)
  EXPECT_EQ(estimated_document_bytes(doc("abc", "hello", 1)), 32u + 3 + 21 + 20);
}

TEST(CompactAllOverlays, CountsRealtimeCollectionsWithPendingWrites) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto a = *r.create_collection(title_schema("a"));
  auto b = *r.create_collection(title_schema("b"));
  auto batch = *r.create_collection(title_schema("batch", false));
  ASSERT_TRUE(a->overlay_upsert(doc("x", "t")));
  // Deleting an id that was never written still leaves a tombstone, which is enough for `b` to
  // count as pending.
  b->overlay_delete("only-a-tombstone");
  EXPECT_EQ(compact_all_overlays(r), 2u);
  EXPECT_TRUE(a->current_overlay()->empty());
  EXPECT_TRUE(b->current_overlay()->empty());
  EXPECT_EQ(compact_all_overlays(r), 0u);
}

TEST(CompactionScheduler, DisabledWhenIntervalAndThresholdAreZero) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  log::LogCapture capture;
  std::stop_source never;
  // This runs on the test's own thread with a token that is never stopped, so the test ends only
  // if the scheduler returns by itself. The nonzero third setting does not keep it running.
  compaction_scheduler(r, {0, 0, 1 << 30}, nullptr, never.get_token());
  EXPECT_EQ(capture.find("Compaction scheduler disabled (interval=0, memory_threshold=0)").size(),
            1u);
  EXPECT_TRUE(capture.find("Compaction scheduler started").empty());
}

TEST(CompactionScheduler, RunsScheduledPassesAndStops) {
  CollectionRegistry r(std::nullopt, 1000, StorageHooks{});
  auto c = with_segments(r, "sched", 8);
  ASSERT_TRUE(c->overlay_upsert(doc("pending", "t")));
  log::LogCapture capture;
  std::jthread task([&](std::stop_token st) { compaction_scheduler(r, {1, 0, 0}, nullptr, st); });
  // Polls for at most 100 * 50 ms, about five seconds, and leaves early once the segment pass has
  // logged.
  for (int i = 0; i < 100 && capture.find("Scheduled segment compaction").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  task.request_stop();
  // Joining first ensures that the shutdown event is logged and that no pass is still changing the
  // collection when the checks run.
  task.join();
  EXPECT_EQ(capture.find("Scheduled overlay compaction").size(), 1u);
  EXPECT_EQ(capture.find("Scheduled segment compaction").size(), 1u);
  EXPECT_EQ(capture.find("Compaction scheduler shutting down").size(), 1u);
  // One segment also shows the order of the passes: the pending write becomes a ninth segment
  // before the merge. Merging first would leave two.
  EXPECT_EQ(c->current_bundle()->segments.size(), 1u);
  EXPECT_TRUE(c->current_overlay()->empty());
}

TEST(CompactionScheduler, ThresholdArithmeticDoesNotOverflow) {
  EXPECT_EQ(memory_threshold_bytes(80, 1000), 800);
  EXPECT_EQ(memory_threshold_bytes(0, 1000), 0);
  EXPECT_EQ(memory_threshold_bytes(UINT64_MAX, UINT64_MAX), INT64_MAX);
  // 200 percent of 2^62 is 2^63, one more than INT64_MAX, so the result is clamped.
  EXPECT_EQ(memory_threshold_bytes(200, std::uint64_t{1} << 62), INT64_MAX);
}

TEST(Memory, StatmParsing) {
  // The second field is the resident size in pages, here taken as 4096 bytes each.
  EXPECT_EQ(parse_statm_resident("1000 512 3 4 5 6 7\n"), 512u * 4096);
  // A leading plus sign is accepted and the later fields may be missing: 2 * 4096 = 8192.
  EXPECT_EQ(parse_statm_resident("1 +2"), 8192u);
  EXPECT_EQ(parse_statm_resident("1"), std::nullopt);
  EXPECT_EQ(parse_statm_resident("1 +"), std::nullopt);
  EXPECT_EQ(parse_statm_resident("1 -5"), std::nullopt);
  // A number too large for 64 bits gives no value rather than a clamped one.
  EXPECT_EQ(parse_statm_resident("1 99999999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_statm_resident("1 \xff"), std::nullopt);
  EXPECT_TRUE(resident_memory_bytes().has_value());
}

}  // namespace
}  // namespace halvex::collection
