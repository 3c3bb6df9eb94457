// A save queued for a collection that has since been dropped (or replaced) writes nothing, and
// a save that waited for the lock never writes an older index over a newer one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "collection/collection_registry.hpp"
#include "persistence/bundle_load.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"
#include "services/persist_jobs.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

namespace fs = std::filesystem;

using test::note;
using test::notes_schema;

TEST(PersistJob, SkipsACollectionNoLongerRegistered) {
  const fs::path dir =
      fs::temp_directory_path() / ("halvex-late-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  CollectionsState state;
  state.data_dir = dir;
  state.registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                    collection::StorageHooks{});
  auto c = *state.registry->create_collection(notes_schema());
  ASSERT_TRUE(c->overlay_upsert(note("a")));
  c->compact_overlay();

  state.registry->remove("notes");
  EXPECT_TRUE(persist_job(state, c, {}));
  EXPECT_FALSE(fs::exists(dir / "indexes" / "notes"));

  // Registered again (another collection of that name): its own saves go on.
  auto again = *state.registry->create_collection(notes_schema());
  EXPECT_TRUE(persist_job(state, c, {}));
  EXPECT_FALSE(fs::exists(dir / "indexes" / "notes"));
  ASSERT_TRUE(again->overlay_upsert(note("b")));
  again->compact_overlay();
  EXPECT_TRUE(persist_job(state, again, {}));
  EXPECT_TRUE(fs::exists(dir / "indexes" / "notes"));
  fs::remove_all(dir);
}

// A compaction's detached save snapshots the index before it takes the save lock. When a later
// compaction's save (which then purges the folded tombstones from the overlay store) got the
// lock first, the late one must not write its older index: a delete would come back.
TEST(CompactionSave, ALateSaveWritesTheIndexCurrentUnderTheLock) {
  const fs::path dir =
      fs::temp_directory_path() / ("halvex-stale-save-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto state = std::make_shared<CollectionsState>();
  state->data_dir = dir;
  state->registry = std::make_shared<collection::CollectionRegistry>(std::nullopt, 1000,
                                                                     collection::StorageHooks{});
  const auto hooks = make_storage_hooks(state);
  auto c = *state->registry->create_collection(notes_schema());
  ASSERT_TRUE(c->overlay_upsert(note("a")));
  ASSERT_TRUE(c->overlay_upsert(note("b")));
  c->compact_overlay();
  const auto stale = c->current_bundle();  // the first compaction's snapshot, a and b live
  c->overlay_delete("a");
  c->compact_overlay();
  ASSERT_TRUE(persist_job(*state, c, {}));

  ASSERT_TRUE(hooks.persist_bundle(dir, "notes", *stale));
  auto loaded = persistence::load_index_bundle(dir.string(), "notes", c->schema());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->doc_count, 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvex::services
