// A suspend saves the index only once the overlay store holds every change the saved index
// folded: a fold of a delete saved while the store still held the id's older upsert would
// bring the document back when a kill cut the store's write short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"
#include "services/build_lock.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"
#include "services/suspend_resume.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

namespace fs = std::filesystem;

using test::note;
using test::notes_schema;

// Stands for a flush task that has not yet written what it was given: writes are held until
// a save waits for them (or `release`), and dropped if nobody asks, as a kill drops them.
class HeldSink final : public collection::OverlaySink {
 public:
  explicit HeldSink(std::shared_ptr<collection::OverlaySink> store) : store_(std::move(store)) {}

  bool write(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
             std::vector<std::string> deletes,
             std::shared_ptr<const schema::Schema> schema) override {
    std::lock_guard lock(mutex_);
    held_.push_back({std::move(upserts), std::move(deletes), std::move(schema)});
    return true;
  }
  bool purge(std::vector<std::string> ids) override {
    release();
    return store_->purge(std::move(ids));
  }
  Status wait_written(std::chrono::steady_clock::time_point deadline) override {
    release();
    return store_->wait_written(deadline);
  }
  void release() {
    std::lock_guard lock(mutex_);
    for (auto& w : held_) (void)store_->write(std::move(w.upserts), std::move(w.deletes), w.schema);
    held_.clear();
  }

 private:
  struct Held {
    std::vector<std::shared_ptr<const schema::TypedDocument>> upserts;
    std::vector<std::string> deletes;
    std::shared_ptr<const schema::Schema> schema;
  };
  std::shared_ptr<collection::OverlaySink> store_;
  std::mutex mutex_;
  std::vector<Held> held_;
};

// An empty data directory of this process.
fs::path fresh_dir(const std::string& prefix) {
  const fs::path dir = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The shared state over `dir`, with a registry that saves as the server's does.
std::shared_ptr<CollectionsState> state_over(const fs::path& dir) {
  auto state = std::make_shared<CollectionsState>();
  state->data_dir = dir;
  state->registry =
      std::make_shared<collection::CollectionRegistry>(dir, 1000, make_storage_hooks(state));
  return state;
}

TEST(SuspendSave, WaitsForTheOverlayStoreBeforeItWritesTheIndex) {
  const fs::path dir = fresh_dir("halvex-suspend-store-");
  auto state = state_over(dir);

  auto schema = std::make_shared<schema::Schema>(notes_schema("books"));
  schema->prepare();
  auto store = persistence::OverlayStore::open(dir, "books");
  ASSERT_TRUE(store) << store.error().message;
  auto flush = persistence::spawn_overlay_flush_task(std::move(*store), 0);
  ASSERT_TRUE(flush);
  std::shared_ptr<collection::OverlaySink> real = make_overlay_store_sink(std::move(*flush));
  auto held = std::make_shared<HeldSink>(real);
  auto c = std::make_shared<collection::Collection>(schema, dir, held);
  ASSERT_TRUE(state->registry->insert(c));
  ASSERT_TRUE(save_collections(*state));

  // Both upserts reach the store and are folded; the delete of `a` is folded too, but the
  // flush task has not written it yet.
  ASSERT_TRUE(c->overlay_upsert(note("a")));
  ASSERT_TRUE(c->overlay_upsert(note("b")));
  held->release();
  c->compact_overlay();
  ASSERT_TRUE(c->overlay_delete("a"));
  c->compact_overlay();
  ASSERT_EQ(c->num_documents(), 1u);
  c.reset();

  BuildLock build_lock;
  {
    std::unique_lock build(build_lock);
    auto docs = suspend_collection(*state, build, "books");
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(*docs, 1u);
  }
  // Whatever the save did not ask for is lost, as after a kill right after the save.
  held.reset();
  ASSERT_TRUE(
      close_overlay_sink(*real, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  real.reset();

  auto resumed = resume_collection(*state, build_lock, 0, "books");
  ASSERT_TRUE(resumed) << resumed.error().message;
  auto back = state->registry->get("books");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->num_documents(), 1u);  // the delete of `a` holds
  EXPECT_EQ(back->current_overlay()->get("a"), nullptr);

  (void)drain_collections(*state);
  state.reset();
  fs::remove_all(dir);
}

// A resume whose overlay store cannot be opened (here: another handle holds it) refuses
// realtime writes, as a start-up does, instead of acknowledging writes nothing keeps.
TEST(SuspendSave, AResumeWithoutItsOverlayStoreRefusesWrites) {
  const fs::path dir = fresh_dir("halvex-resume-store-");
  auto state = state_over(dir);
  BuildLock build_lock;
  auto created = state->registry->create_collection(notes_schema("books"));
  ASSERT_TRUE(created);
  ASSERT_TRUE(save_collections(*state));
  ASSERT_TRUE((*created)->overlay_upsert(note("a")));
  created->reset();
  {
    std::unique_lock build(build_lock);
    ASSERT_TRUE(suspend_collection(*state, build, "books"));
  }

  auto holder = persistence::OverlayStore::open(dir, "books");
  ASSERT_TRUE(holder) << holder.error().message;
  auto resumed = resume_collection(*state, build_lock, 0, "books");
  ASSERT_TRUE(resumed) << resumed.error().message;
  auto back = state->registry->get("books");
  ASSERT_TRUE(back);
  auto writable = back->check_overlay_writable();
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().kind, ErrorKind::ServiceUnavailable);
  back.reset();

  (void)drain_collections(*state);
  holder->reset();
  state.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvex::services
