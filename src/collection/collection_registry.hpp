// CollectionRegistry: every live collection by name, in a sharded concurrent map.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <unordered_map>
#include <boost/json/value.hpp>

#include "collection/collection.hpp"
#include "collection/collection_error.hpp"
#include "collection/storage_hooks.hpp"

namespace halvex::collection {

// The result of a schema change: the replacement collection, already holding every live
// document of the old one (all segments and the overlay), and the ids of the old overlay, which
// its overlay store still holds. After the replacement's bundle is saved, pass them to its
// purge_overlay_store.
struct SchemaChange {
  std::shared_ptr<Collection> collection;
  std::vector<std::string> purge_after_save;
};

// The prepared schema `old_schema` becomes with the field changes (drops, attribute changes,
// additions, which go at the end) and, when given, new metadata and set lists; the creation
// checks decide. What update_schema installs.
std::expected<schema::Schema, CollectionError> changed_schema(
    const schema::Schema& old_schema, const std::vector<schema::FieldDef>& fields,
    std::optional<boost::json::value> metadata = std::nullopt,
    std::optional<std::vector<std::string>> synonym_sets = std::nullopt,
    std::optional<std::vector<std::string>> curation_sets = std::nullopt);

// Re-keys a document typed by `from` to the field positions of `to`; values of fields that
// are gone or changed type are left out.
void remap_document(schema::TypedDocument& doc, const schema::Schema& from,
                    const schema::Schema& to);

class CollectionRegistry {
 public:
  explicit CollectionRegistry(std::optional<std::filesystem::path> data_dir = std::nullopt,
                              std::uint64_t overlay_flush_interval_ms = 1000,
                              StorageHooks hooks = default_storage_hooks());

  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  const StorageHooks& hooks() const { return hooks_; }

  // The collection of exactly this name (bytes compared), or nullptr.
  std::shared_ptr<Collection> get(std::string_view name) const;
  // Every collection, shard by shard; later changes do not affect the list.
  std::vector<std::shared_ptr<Collection>> snapshot() const;
  // The number of collections (each shard read in turn).
  std::size_t size() const;

  // Runs the creation checks, then registers a new empty collection; for a persistent
  // realtime collection with a data directory also opens its overlay store (a failure only
  // logs "Failed to open overlay db: {}").
  std::expected<std::shared_ptr<Collection>, CollectionError> create_collection(
      schema::Schema schema);
  // Changes the field list (drops, attribute changes, additions), checks the result with the
  // creation checks and replaces the collection by one rebuilt from every live document; the
  // persistence switch and the overlay flush queue carry over; the overlay store keeps its rows
  // in the field layout they were written in (persistence/overlay_store.hpp), so a kill at any
  // step loses none of them. `before_swap`, when given, runs with the new schema just before the
  // replacement is registered (the collection's writes still held); its failure leaves the
  // collection untouched and is returned as Invalid. `after_swap`, when given, runs right after
  // the replacement is registered (a lock taken by `before_swap` may end there). The change
  // then waits for the store to take the new field layout; when it has not by the wait's end,
  // the collection's next change first waits for that and is refused (Unavailable) when the
  // store still has not.
  std::expected<SchemaChange, CollectionError> update_schema(
      std::string_view name, const std::vector<schema::FieldDef>& fields,
      std::optional<boost::json::value> metadata = std::nullopt,
      std::optional<std::vector<std::string>> synonym_sets = std::nullopt,
      std::optional<std::vector<std::string>> curation_sets = std::nullopt,
      const std::function<Status(const schema::Schema&)>& before_swap = {},
      const std::function<void()>& after_swap = {});

  // Registers a restored collection; false when the name is taken.
  bool insert(std::shared_ptr<Collection> collection);
  // Takes the collection out of the registry; nullptr when absent.
  std::shared_ptr<Collection> remove(std::string_view name);

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Collection>, schema::StringHash,
                       std::equal_to<>>
        map;
  };
  Shard& shard_of(std::string_view name) const;

  std::optional<std::filesystem::path> data_dir_;
  std::uint64_t overlay_flush_interval_ms_;
  StorageHooks hooks_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace halvex::collection
