// The overlay store after compactions and saves: what a saved index holds leaves the store,
// what only the store holds stays, also while later compactions fold before a save finishes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "collection/collection.hpp"
#include "collection/store_overlay_sink.hpp"
#include "collection_fixture.hpp"
#include "common/log_capture.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"

namespace halvex::collection {
namespace {

namespace fs = std::filesystem;
using testing::doc;
using testing::prepared;
using testing::title_schema;

struct StoreRows {
  std::set<std::string> docs;
  std::set<std::string> tombstones;
};

class OverlayStorePurge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "halvex-purge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    auto store = persistence::OverlayStore::open(dir_, "live");
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
    auto flush = persistence::spawn_overlay_flush_task(store_, 0);
    ASSERT_TRUE(flush);
    sink_ = std::make_shared<StoreOverlaySink>(std::move(*flush));
    c_ = std::make_shared<Collection>(prepared(title_schema("live")), std::nullopt, sink_);
  }
  void TearDown() override {
    c_.reset();
    sink_.reset();  // closes the queue
    store_.reset();
    fs::remove_all(dir_);
  }

  // What the store holds once everything offered so far is written.
  StoreRows rows() {
    EXPECT_TRUE(c_->wait_overlay_written(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    StoreRows out;
    EXPECT_TRUE(store_->read_all(
        [&](std::string_view key, persistence::Bytes) { out.docs.emplace(key); },
        [&](std::string_view key) { out.tombstones.emplace(key); }));
    return out;
  }

  fs::path dir_;
  std::shared_ptr<persistence::OverlayStore> store_;
  std::shared_ptr<StoreOverlaySink> sink_;
  std::shared_ptr<Collection> c_;
};

// Holds the flush task's next batch before its commit (the server's test seam) until released.
// The variable is set and cleared while the task is idle: it reads it before each batch.
class HeldFlush {
 public:
  explicit HeldFlush(const fs::path& file) : file_(file) {
    std::ofstream(file_) << "";
    ::setenv("HALVEX_TEST_HOLD_FLUSH_FILE", file_.c_str(), 1);
  }
  ~HeldFlush() {
    release();
    ::unsetenv("HALVEX_TEST_HOLD_FLUSH_FILE");
  }
  void release() {
    std::error_code ec;
    fs::remove(file_, ec);
  }

 private:
  fs::path file_;
};

// Each round writes new documents and deletes one of the previous round's, compacts, and only
// then lets the previous round's save purge: every purge comes after a later fold. The store
// keeps just what the last, unsaved fold holds.
TEST_F(OverlayStorePurge, ASaveOvertakenByLaterFoldsStillPurgesWhatItSaved) {
  constexpr int kRounds = 6;
  std::vector<std::string> pending;  // the ids of the fold whose save has not purged yet
  std::uint64_t pending_folds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c_->overlay_upsert(doc("r" + r + "d" + std::to_string(i), "t")));
    if (round > 0) {
      ASSERT_TRUE(c_->overlay_delete("r" + std::to_string(round - 1) + "d0"));
    }
    CompactionResult folded = c_->compact_overlay();
    ASSERT_EQ(folded.docs_compacted, round > 0 ? 4u : 3u);
    // The previous round's save (of the bundle of its own fold) ends after this fold.
    if (round > 0) c_->purge_overlay_store(pending, pending_folds);
    pending = folded.purged_ids;
    pending_folds = c_->overlay_folds();
  }
  const StoreRows left = rows();
  // The last fold is not saved: its documents and its delete stay. Everything older is in a
  // saved index and has left the store.
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_EQ(left.docs, (std::set<std::string>{"r" + last + "d0", "r" + last + "d1", "r" + last + "d2"}));
  EXPECT_EQ(left.tombstones, (std::set<std::string>{"r" + std::to_string(kRounds - 2) + "d0"}));

  // Its save leaves the store empty.
  c_->purge_overlay_store(pending, pending_folds);
  const StoreRows none = rows();
  EXPECT_TRUE(none.docs.empty());
  EXPECT_TRUE(none.tombstones.empty());
}

// A delete folded after its upsert's fold keeps its tombstone until a save holds the delete,
// and a write the overlay holds again is never purged.
TEST_F(OverlayStorePurge, AnIdRewrittenSinceItsSavedFoldStaysInTheStore) {
  for (auto id : {"a", "b", "c", "d"}) ASSERT_TRUE(c_->overlay_upsert(doc(id, "t")));
  CompactionResult first = c_->compact_overlay();
  const std::uint64_t first_folds = c_->overlay_folds();
  ASSERT_TRUE(c_->overlay_delete("a"));
  ASSERT_TRUE(c_->overlay_upsert(doc("b", "second")));
  CompactionResult second = c_->compact_overlay();
  const std::uint64_t second_folds = c_->overlay_folds();
  ASSERT_TRUE(c_->overlay_upsert(doc("c", "third")));  // in the overlay, not folded

  c_->purge_overlay_store(first.purged_ids, first_folds);
  StoreRows left = rows();
  EXPECT_EQ(left.docs, (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(left.tombstones, (std::set<std::string>{"a"}));

  c_->purge_overlay_store(second.purged_ids, second_folds);
  left = rows();
  EXPECT_EQ(left.docs, (std::set<std::string>{"c"}));
  EXPECT_TRUE(left.tombstones.empty());
}

// A save's purge finds the queue full behind a batch the store has not written yet. It is
// queued all the same: nothing is refused, nothing is left for a later save, and the store
// drops the folded ids as soon as the task gets to them.
TEST_F(OverlayStorePurge, ASavesPurgeIsQueuedWhenTheFlushQueueIsFull) {
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c_->overlay_upsert(doc(id, "t")));
  ASSERT_TRUE(c_->overlay_delete("c"));
  const CompactionResult folded = c_->compact_overlay();
  const std::uint64_t folds = c_->overlay_folds();
  ASSERT_EQ(rows().tombstones, std::set<std::string>{"c"});

  HeldFlush hold(dir_ / "hold-flush");
  log::LogCapture capture;
  ASSERT_TRUE(c_->overlay_upsert(doc("late", "t")));
  while (capture.find("Overlay flush held").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const persistence::OverlayFlushSender& sender = sink_->flush().sender;
  for (std::size_t i = 0; sender.queued() < persistence::kOverlayQueueCapacity; ++i) {
    ASSERT_EQ(sender.offer({persistence::OverlayOp::Delete{"filler" + std::to_string(i)}}),
              persistence::OfferStatus::Queued);
  }

  c_->purge_overlay_store(folded.purged_ids, folds);
  EXPECT_TRUE(capture.find("Overlay flush queue full; operation not persisted").empty());
  EXPECT_EQ(c_->unpurged_count(), 0u);

  hold.release();
  const StoreRows left = rows();
  EXPECT_EQ(left.docs, std::set<std::string>{"late"});
  for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(left.tombstones.contains(id)) << id;
  EXPECT_EQ(left.tombstones.size(), persistence::kOverlayQueueCapacity);
}

}  // namespace
}  // namespace halvex::collection
