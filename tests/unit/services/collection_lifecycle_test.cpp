// Creation, drop, suspend and resume on a temporary data directory: what each refuses, and
// what collections.json and the index files hold afterwards.
#include "services/collection_lifecycle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "common/log_capture.hpp"
#include "observability/metrics.hpp"
#include "persistence/collection_files.hpp"
#include "services/collections_file.hpp"
#include "services/collections_state.hpp"
#include "services/persist_jobs.hpp"
#include "services/snapshot_copy.hpp"
#include "services/suspend_resume.hpp"
#include "unit/services/services_fixture.hpp"

namespace halvex::services {
namespace {

namespace fs = std::filesystem;

using test::note;
using test::notes_schema;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("halvex-lifecycle-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = std::make_shared<CollectionsState>();
    state_->data_dir = dir_;
    state_->registry =
        std::make_shared<collection::CollectionRegistry>(dir_, 1000, make_storage_hooks(state_));
    state_->aliases = std::make_shared<collection::AliasRegistry>();
  }

  void TearDown() override {
    (void)drain_collections(*state_);
    state_.reset();
    fs::remove_all(dir_);
  }

  // The names collections.json lists, in its order.
  std::vector<std::string> listed() const {
    std::ifstream in(dir_ / "collections.json");
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> names;
    (void)common::read_json_text(text.str(), common::kFileText, [&](common::JsonCursor& c) {
      return c.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
        schema::PersistedCollection entry;
        if (auto r = schema::read_persisted_collection(e, entry); !r) return r;
        names.push_back(entry.schema.name);
        return {};
      });
    });
    return names;
  }

  // A state over the same data directory, as a restart makes it (collections not loaded).
  std::shared_ptr<CollectionsState> restarted() {
    auto state = std::make_shared<CollectionsState>();
    state->data_dir = dir_;
    state->registry =
        std::make_shared<collection::CollectionRegistry>(dir_, 1000, make_storage_hooks(state));
    state->aliases = std::make_shared<collection::AliasRegistry>();
    return state;
  }

  // A realtime collection `name` with one document in a saved segment and one in the overlay
  // store.
  void fill(const std::string& name) {
    ASSERT_TRUE(create_live_collection(*state_, build_, notes_schema(name), true));
    auto c = state_->registry->get(name);
    ASSERT_TRUE(c->overlay_upsert(note("a")));
    c->compact_overlay();
    ASSERT_TRUE(persist_job(*state_, c, {}));
    ASSERT_TRUE(c->overlay_upsert(note("b")));
    ASSERT_TRUE(
        c->wait_overlay_written(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }

  // A drop whose clean-up a kill cut off: collections.json forgets `name`, its files stay, and
  // the drop is `recorded` or not (a kill before its record, or a list that merely lost it).
  void drop_without_clean_up(const std::string& name, bool recorded = true) {
    auto c = state_->registry->remove(name);
    ASSERT_TRUE(c);
    ASSERT_TRUE(save_collections(*state_));
    if (recorded) ASSERT_TRUE(persistence::write_drop_record(dir_, name));
    auto sink = c->take_overlay_flush();
    ASSERT_TRUE(sink);
    ASSERT_TRUE(
        close_overlay_sink(*sink, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }

  fs::path dir_;
  std::shared_ptr<CollectionsState> state_;
  BuildLock build_;
};

TEST_F(LifecycleTest, CreateAndDropRefuseWhatWouldBreakANameAndRewriteTheList) {
  ASSERT_TRUE(create_live_collection(*state_, build_, notes_schema("books"), true));
  EXPECT_EQ(listed(), std::vector<std::string>{"books"});

  auto again = create_live_collection(*state_, build_, notes_schema("books"), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CreateRefusal::Registry);
  EXPECT_EQ(again.error().error.kind, collection::CollectionError::Kind::AlreadyExists);

  // Aliases and collections share one namespace; an alias keeps its target from a drop.
  state_->aliases->insert("shelf", "books");
  auto shadow = create_live_collection(*state_, build_, notes_schema("shelf"), true);
  ASSERT_FALSE(shadow);
  EXPECT_EQ(shadow.error().kind, CreateRefusal::AliasExists);
  {
    std::unique_lock build(build_);
    auto refused = drop_live_collection(state_, build, "books");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DropRefusal::HasAliases);
    EXPECT_EQ(refused.error().aliases, std::vector<std::string>{"shelf"});
    EXPECT_TRUE(build.owns_lock());  // kept by the caller when nothing is dropped
  }
  EXPECT_EQ(listed(), std::vector<std::string>{"books"});

  state_->aliases->remove("shelf");
  auto c = state_->registry->get("books");
  ASSERT_TRUE(c->overlay_upsert(note("a")));
  c->compact_overlay();
  ASSERT_TRUE(persist_job(*state_, c, {}));
  ASSERT_TRUE(fs::exists(dir_ / "indexes" / "books"));
  {
    std::unique_lock build(build_);
    auto dropped = drop_live_collection(state_, build, "books");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->num_documents, 1u);
    EXPECT_FALSE(build.owns_lock());  // the clean-up job releases it
  }
  c.reset();
  // Taken again once the clean-up job has ended.
  { std::lock_guard done(build_); }
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(fs::exists(dir_ / "indexes" / "books"));
  EXPECT_FALSE(fs::exists(dir_ / "overlays" / "books.db"));
  EXPECT_TRUE(persistence::recorded_drops(dir_).empty());  // removed with the files
  std::unique_lock build(build_);
  auto gone = drop_live_collection(state_, build, "books");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, DropRefusal::NotFound);
}

// True when the metrics hold a compaction count of `name`.
bool counted_compaction(const observability::Metrics& metrics, const std::string& name) {
  std::istringstream lines(metrics.encode());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("halvex_compaction_total") &&
        line.find("collection=\"" + name + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Compaction of all folds each realtime overlay and saves it, and leaves the metrics to the
// compaction of one collection on request.
TEST_F(LifecycleTest, CompactingAllFoldsEachRealtimeOverlayWithoutCountingIt) {
  state_->metrics = std::make_shared<observability::Metrics>();
  auto shelf = notes_schema("shelf");
  shelf.index_mode = schema::IndexMode::Batch;
  for (auto s : {notes_schema("books"), notes_schema("more"), shelf}) {
    ASSERT_TRUE(create_live_collection(*state_, build_, std::move(s), true));
  }
  for (const char* name : {"books", "more"}) {
    ASSERT_TRUE(state_->registry->get(name)->overlay_upsert(note("a")));
  }
  EXPECT_EQ(compact_all_realtime(state_, state_->registry->snapshot()), 2u);
  for (const char* name : {"books", "more"}) {
    SCOPED_TRACE(name);
    auto c = state_->registry->get(name);
    EXPECT_EQ(c->current_overlay()->doc_count(), 0u);
    EXPECT_EQ(c->num_documents(), 1u);
  }
  // The queued saves end (a drain would also retire the collections, refusing the write below).
  EXPECT_TRUE(state_->jobs.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(dir_ / "indexes" / "books"));
  EXPECT_FALSE(counted_compaction(*state_->metrics, "books"));

  auto books = state_->registry->get("books");
  ASSERT_TRUE(books->overlay_upsert(note("b")));
  (void)compact_on_request(state_, books, "books");
  EXPECT_TRUE(counted_compaction(*state_->metrics, "books"));
}

TEST_F(LifecycleTest, ASuspendedCollectionKeepsItsNameAndEntryUntilResumed) {
  ASSERT_TRUE(create_live_collection(*state_, build_, notes_schema("books"), true));
  ASSERT_TRUE(create_live_collection(*state_, build_, notes_schema("scratch", false), true));
  auto c = state_->registry->get("books");
  ASSERT_TRUE(c->overlay_upsert(note("a")));
  ASSERT_TRUE(c->overlay_upsert(note("b")));
  c->compact_overlay();
  ASSERT_TRUE(c->overlay_upsert(note("c")));  // still in the overlay at the suspend
  c.reset();

  struct Refused {
    std::string name;
    ErrorKind kind;
    std::string message;
  } refusals[] = {
      {"scratch", ErrorKind::BadRequest,
       "Collection `scratch` has persistence disabled. Cannot suspend without data loss."},
      {"nothing", ErrorKind::NotFound, "Collection `nothing` not found."},
  };
  for (const auto& r : refusals) {
    std::unique_lock build(build_);
    auto refused = suspend_collection(*state_, build, r.name);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().kind, r.kind) << r.name;
    EXPECT_EQ(refused.error().message, r.message);
  }

  {
    std::unique_lock build(build_);
    auto docs = suspend_collection(*state_, build, "books");
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(*docs, 2u);
  }
  EXPECT_FALSE(state_->registry->get("books"));
  EXPECT_TRUE(is_suspended_collection(*state_, "books"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"scratch", "books"}));
  auto taken = create_live_collection(*state_, build_, notes_schema("books"), true);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error.kind, collection::CollectionError::Kind::AlreadyExists);

  // The saved index alone passes a limit of one byte.
  auto no_room = resume_collection(*state_, build_, 1, "books");
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().kind, ErrorKind::ServiceUnavailable);
  EXPECT_TRUE(no_room.error().message.starts_with("Insufficient memory: using "));
  auto never = resume_collection(*state_, build_, 0, "nothing");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(never.error().message, "Collection `nothing` not found in persisted data.");

  auto docs = resume_collection(*state_, build_, 0, "books");
  ASSERT_TRUE(docs) << docs.error().message;
  EXPECT_EQ(*docs, 2u);
  auto back = state_->registry->get("books");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->num_documents(), 3u);  // the overlay's write replayed from its store
  EXPECT_FALSE(is_suspended_collection(*state_, "books"));
  EXPECT_EQ(listed().size(), 2u);
  auto loaded = resume_collection(*state_, build_, 0, "books");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ErrorKind::Conflict);
}

TEST_F(LifecycleTest, ADroppedCollectionsFilesAreNeitherCopiedNorLoadedAgain) {
  fill("keep");
  fill("gone");
  drop_without_clean_up("gone");
  ASSERT_TRUE(fs::exists(dir_ / "indexes" / "gone"));
  ASSERT_TRUE(fs::exists(dir_ / "overlays" / "gone.db"));

  // A snapshot holds what collections.json lists, and nothing of the dropped collection.
  const fs::path copy = dir_.string() + "-snapshot";
  fs::remove_all(copy);
  ASSERT_TRUE(copy_data_dir_snapshot(dir_, copy, {"keep"}));
  EXPECT_TRUE(fs::exists(copy / "collections.json"));
  EXPECT_TRUE(fs::exists(copy / "indexes" / "keep" / "segments" / "manifest.bin"));
  EXPECT_TRUE(fs::exists(copy / "overlays" / "keep.db"));
  EXPECT_FALSE(fs::exists(copy / "indexes" / "gone"));
  EXPECT_FALSE(fs::exists(copy / "overlays" / "gone.db"));
  fs::remove_all(copy);

  (void)drain_collections(*state_);
  auto state = restarted();
  {
    log::LogCapture logs;
    ASSERT_TRUE(restore_collections(*state, 100));
    auto removed = logs.find("Removed the files of a dropped collection");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].field("collection"), "gone");
  }
  EXPECT_EQ(state->registry->size(), 1u);
  EXPECT_EQ(state->registry->get("keep")->num_documents(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "indexes" / "gone"));
  EXPECT_FALSE(fs::exists(dir_ / "overlays" / "gone.db"));
  EXPECT_TRUE(persistence::recorded_drops(dir_).empty());
  (void)drain_collections(*state);

  // Without a list read whole, or with a list that merely does not name them, no name's files
  // are removed; a recorded drop's are, whatever state the list is in.
  fs::copy_file(dir_ / "collections.json", dir_ / "kept.json");
  for (const char* list : {"unreadable", "missing", "without keep"}) {
    SCOPED_TRACE(list);
    fs::create_directories(dir_ / "indexes" / "gone");
    ASSERT_TRUE(persistence::write_drop_record(dir_, "gone"));
    if (list == std::string("unreadable")) {
      std::ofstream(dir_ / "collections.json") << "[{";
    } else if (list == std::string("missing")) {
      fs::remove(dir_ / "collections.json");
    } else {
      std::ofstream(dir_ / "collections.json") << "[]";
    }
    auto again = restarted();
    log::LogCapture logs;
    ASSERT_TRUE(restore_collections(*again, 100));
    EXPECT_EQ(again->registry->size(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "indexes" / "gone"));
    EXPECT_TRUE(persistence::recorded_drops(dir_).empty());
    EXPECT_TRUE(fs::exists(dir_ / "indexes" / "keep" / "segments" / "manifest.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "overlays" / "keep.db"));
    EXPECT_EQ(logs.find("Kept the files of a collection collections.json does not list").size(),
              list == std::string("without keep") ? 1u : 0u);
  }
  // The list put back serves the collection whole.
  fs::rename(dir_ / "kept.json", dir_ / "collections.json");
  auto back = restarted();
  ASSERT_TRUE(restore_collections(*back, 100));
  ASSERT_TRUE(back->registry->get("keep"));
  EXPECT_EQ(back->registry->get("keep")->num_documents(), 2u);
  (void)drain_collections(*back);

  // A record of a name the list holds is void: the list was written before the drop.
  ASSERT_TRUE(persistence::write_drop_record(dir_, "keep"));
  auto listed_again = restarted();
  ASSERT_TRUE(restore_collections(*listed_again, 100));
  ASSERT_TRUE(listed_again->registry->get("keep"));
  EXPECT_EQ(listed_again->registry->get("keep")->num_documents(), 2u);
  EXPECT_TRUE(persistence::recorded_drops(dir_).empty());
  (void)drain_collections(*listed_again);
}

TEST_F(LifecycleTest, ACollectionCreatedAgainStartsWithoutWhatTheDroppedOneLeft) {
  // Recorded, the old files are removed; unrecorded, they are moved aside, kept whole.
  fill("books");
  fill("shelf");
  drop_without_clean_up("books");
  drop_without_clean_up("shelf", false);
  for (const char* name : {"books", "shelf"}) {
    ASSERT_TRUE(create_live_collection(*state_, build_, notes_schema(name), true));
    EXPECT_EQ(state_->registry->get(name)->num_documents(), 0u) << name;
  }
  EXPECT_TRUE(persistence::recorded_drops(dir_).empty());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_ / "unlisted")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("shelf-"));
  EXPECT_TRUE(fs::exists(aside[0] / "indexes" / "shelf" / "segments" / "manifest.bin"));
  EXPECT_TRUE(fs::exists(aside[0] / "overlays" / "shelf.db"));
  (void)drain_collections(*state_);

  // Listed again, the name's files are the new collection's: a restart loads them as they are.
  auto state = restarted();
  ASSERT_TRUE(restore_collections(*state, 100));
  for (const char* name : {"books", "shelf"}) {
    ASSERT_TRUE(state->registry->get(name)) << name;
    EXPECT_EQ(state->registry->get(name)->num_documents(), 0u) << name;
  }
  (void)drain_collections(*state);
}

}  // namespace
}  // namespace halvex::services
