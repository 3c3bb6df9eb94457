// The collection lifecycle's work on files and state: creation, drop and the clean-up after it,
// schema change, compaction on request (of one collection or of all), and the
// suspended-collection check. The callers (the collection and operations routes and the agent
// tools) read their requests, call these and write their answers from the typed results; the
// build lock is passed in, never looked up.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection_error.hpp"
#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "schema/schema_description.hpp"
#include "services/build_lock.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

struct CollectionsState;

// The description snapshot of a live collection.
schema::CollectionSummary collection_summary(const collection::Collection& c);

// Why create_live_collection made nothing.
struct CreateRefusal {
  enum Kind { AliasExists, Registry, Unsaved };
  Kind kind = Registry;
  collection::CollectionError error;  // Registry
  // Unsaved: the rewrite's error, "Failed to persist collections: …", or the failed removal
  // of what an earlier collection of the name left (nothing created).
  Error unsaved;
};

// Creates a collection as POST /collections does, under `build_lock` (taken here): the alias
// namespace, suspended names, the registry's checks, the rules of the curation sets it lists
// (refuse_listed_rule_filters, quoted), the removal of what an earlier collection of the name
// left (clear_files_for_creation), then collections.json. With
// `undo_unsaved` a rewrite that fails takes the collection out again (Unsaved); otherwise it
// only logs. The new collection's description.
std::expected<schema::CollectionSummary, CreateRefusal> create_live_collection(
    CollectionsState& collections, BuildLock& build_lock, schema::Schema schema, bool undo_unsaved);

// Takes a collection created under the build lock out again after collections.json could not
// list it: unregistered, its drop recorded and its files removed. Call holding the build lock.
void undo_unsaved_creation(CollectionsState& collections, const std::string& name);

// Why drop_live_collection dropped nothing.
struct DropRefusal {
  enum Kind { HasAliases, NotFound, Unsaved };
  Kind kind = NotFound;
  std::vector<std::string> aliases;  // HasAliases, in the registry's order
  Error unsaved;  // Unsaved: the rewrite's error, "Failed to persist collections: …"
};

// Drops the live collection `resolved` (a name already resolved and checked against the key):
// refused while aliases point at it; collections.json forgets it first (nothing changes when
// that fails), then the registry, then the drop is recorded (persistence::write_drop_record),
// then a job on the blocking pool removes its files and the record. Call with
// the build lock held in `build`: on success the job takes it over and releases it when done.
// The description it had.
std::expected<schema::CollectionSummary, DropRefusal> drop_live_collection(
    const std::shared_ptr<CollectionsState>& state, std::unique_lock<BuildLock>& build,
    const std::string& resolved);

// Closes a dropped collection's overlay flush task (waited for within a bound) and lets the
// collection go; when its drop is `recorded`, first removes its index files (the manifest
// first), then its overlay store, then the record. A kill part way leaves the record, and the
// next start removes the rest (settle_collection_files); an unrecorded drop's files are kept.
void remove_collection_leftovers(CollectionsState& state, const std::string& name,
                                 std::shared_ptr<collection::Collection> removed, bool recorded);

// A schema change: the new field list, and what else of the schema it replaces when given.
struct SchemaChangeRequest {
  std::vector<schema::FieldDef> fields;
  std::optional<boost::json::value> metadata;
  std::optional<std::vector<std::string>> synonym_sets;
  std::optional<std::vector<std::string>> curation_sets;
  // The change's key may read curation sets: a refusal for a rule's filter quotes its error.
  bool may_read_curation_sets = false;
};

// Why change_collection_schema changed nothing.
struct SchemaChangeRefusal {
  enum Kind { Registry, Unsaved };
  Kind kind = Registry;
  collection::CollectionError error;  // Registry
  Error unsaved;  // Unsaved: the rewrite's error, "Failed to persist collections: …"
};

// Changes the schema of `resolved` and re-indexes every live document (refused, Registry, when
// a rule of a curation set the new schema lists has a filter its searches would refuse,
// quoted when `change.may_read_curation_sets`): collections.json takes
// the new schema before the collection is replaced in one swap (a failed write changes
// nothing), the new index is saved in the background. The changed collection's description.
std::expected<schema::CollectionSummary, SchemaChangeRefusal> change_collection_schema(
    const std::shared_ptr<CollectionsState>& state, const std::string& resolved,
    SchemaChangeRequest change);

// What a compaction on request folded.
struct CompactionDone {
  std::uint64_t compact_ms = 0;  // 0 when nothing was folded
  std::uint64_t docs_compacted = 0;
  std::uint64_t total_docs = 0;
};

// Folds the overlay of the realtime collection `c` (registered as `name`) into its index,
// counts it in the metrics, and saves it on the calling thread, the save then purging the
// folded ids from the overlay store. A failed save is the error (Internal "Failed to persist
// index to disk: {}", files named relative to the data directory): the fold stays in memory
// and its overlay-store entries stay, so nothing is lost, but it is not answered as saved.
// Blocks for the whole fold and save: run it on the blocking pool.
Result<CompactionDone> compact_on_request(const std::shared_ptr<CollectionsState>& state,
                                          const std::shared_ptr<collection::Collection>& c,
                                          const std::string& name);

// Folds the overlay of every realtime collection of `list` in turn and saves each one, as
// POST /operations/db/compact does; unlike `compact_on_request` it counts nothing in the
// metrics. The number of collections folded, or the first failed save (Internal
// "persist `{}`: {}", the later collections not folded). Blocks for every fold and save: run
// it on the blocking pool, as one job (a job that waited on further jobs could wait forever
// once the pool is full of such jobs).
Result<std::uint64_t> compact_all_realtime(
    const std::shared_ptr<CollectionsState>& state,
    const std::vector<std::shared_ptr<collection::Collection>>& list);

// True when `name` is a suspended collection (its entry kept in collections.json).
bool is_suspended_collection(CollectionsState& state, std::string_view name);

// The collection of a name now, live or suspended: its life and creation time (Unix seconds).
struct CollectionLifeNow {
  std::uint64_t life = 0;
  std::uint64_t created_at = 0;
};
// Of the collection `name`; nullopt when there is none.
std::optional<CollectionLifeNow> collection_life(CollectionsState& state, std::string_view name);

}  // namespace halvex::services
