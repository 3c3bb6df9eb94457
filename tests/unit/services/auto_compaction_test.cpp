// queue_auto_compaction: one job per collection on the blocking pool, whichever path asks;
// requests while it runs lead to one follow-up, which skips the fold when the overlay is no
// longer large.
#include "services/auto_compaction.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "services/persist_jobs.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

class AutoCompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<CollectionsState>();
    state_->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                        collection::StorageHooks{});
    ASSERT_TRUE(state_->registry->create_collection(test::notes_schema("notes", false)));
    // The blocking pool keeps its jobs until the test runs them.
    state_->spawn_blocking = [this](std::function<void()> job) { pool_.push_back(std::move(job)); };
    c_ = state_->registry->get("notes");
    fill(0, kAutoCompactAbove + 1);
  }
  void fill(std::size_t from, std::size_t n) {
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = from; i < from + n; ++i)
      docs.push_back(test::note("n" + std::to_string(i)));
    ASSERT_TRUE(c_->overlay_write_batch(std::move(docs), {}));
  }
  void run_next() {
    ASSERT_FALSE(pool_.empty());
    auto job = std::move(pool_.front());
    pool_.pop_front();
    job();
  }
  void ask(AutoCompactionBody body) { queue_auto_compaction(state_, c_, std::move(body)); }

  std::shared_ptr<CollectionsState> state_;
  std::shared_ptr<collection::Collection> c_;
  std::deque<std::function<void()>> pool_;
};

TEST_F(AutoCompactionTest, RequestsWhileOneWaitsFoldIntoItWhateverThePath) {
  int runs = 0;
  const auto count = [&](CollectionsState&, const std::shared_ptr<collection::Collection>&) {
    ++runs;
  };
  for (int i = 0; i < 5; ++i) ask(count);
  // The HTTP writes' compaction shares the gate.
  spawn_import_auto_compaction(state_, c_);
  compact_when_large(state_, c_, c_->current_overlay()->doc_count());
  ASSERT_EQ(pool_.size(), 1u);
  run_next();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(pool_.empty());
  EXPECT_FALSE(c_->auto_compaction.busy());
}

TEST_F(AutoCompactionTest, RequestsWhileOneRunsLeadToExactlyOneMore) {
  int runs = 0;
  AutoCompactionBody body = [&](CollectionsState&, const std::shared_ptr<collection::Collection>&) {
    // Writes arrive while the first one runs; the overlay stays large.
    if (++runs == 1) {
      for (int i = 0; i < 3; ++i) ask(body);
      spawn_import_auto_compaction(state_, c_);
      EXPECT_TRUE(pool_.empty());  // nothing queued beside the running job
    }
  };
  ask(body);
  run_next();
  ASSERT_EQ(pool_.size(), 1u);  // the follow-up
  ask(body);                    // folded into it
  ASSERT_EQ(pool_.size(), 1u);
  run_next();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(pool_.empty());
  EXPECT_FALSE(c_->auto_compaction.busy());
}

TEST_F(AutoCompactionTest, AFollowUpSkipsTheFoldWhenTheOverlayIsSmallAgain) {
  int runs = 0;
  AutoCompactionBody body = [&](CollectionsState&,
                                const std::shared_ptr<collection::Collection>& c) {
    ++runs;
    ask(body);  // a write seen while the overlay it folds is still published
    c->compact_overlay();
  };
  ask(body);
  run_next();
  EXPECT_EQ(c_->current_overlay()->doc_count(), 0u);
  ASSERT_EQ(pool_.size(), 1u);
  run_next();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(pool_.empty());
  // The next large overlay asks again and is compacted.
  fill(5000, kAutoCompactAbove + 1);
  ask(body);
  run_next();
  EXPECT_EQ(runs, 2);
  run_next();  // its follow-up, skipped too
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(c_->auto_compaction.busy());
}

TEST_F(AutoCompactionTest, ABodyThatThrowsStillFreesTheGate) {
  ask([](CollectionsState&, const std::shared_ptr<collection::Collection>&) {
    throw std::runtime_error("fold failed");
  });
  EXPECT_THROW(run_next(), std::runtime_error);
  EXPECT_FALSE(c_->auto_compaction.busy());
  int runs = 0;
  ask([&](CollectionsState&, const std::shared_ptr<collection::Collection>&) { ++runs; });
  run_next();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace halvex::services
