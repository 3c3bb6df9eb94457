// CollectionRegistry: lookups, creation with its checks, schema changes.
#include "collection/collection_registry.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "builder/build_segment.hpp"
#include "collection/collection_checks.hpp"
#include "collection/unavailable_overlay_sink.hpp"
#include "common/log.hpp"
#include "schema/field_mapping.hpp"

namespace halvex::collection {

CollectionRegistry::CollectionRegistry(std::optional<std::filesystem::path> data_dir,
                                       std::uint64_t overlay_flush_interval_ms, StorageHooks hooks)
    : data_dir_(std::move(data_dir)),
      overlay_flush_interval_ms_(overlay_flush_interval_ms),
      hooks_(std::move(hooks)) {}

CollectionRegistry::Shard& CollectionRegistry::shard_of(std::string_view name) const {
  return shards_[std::hash<std::string_view>{}(name) % kShards];
}

std::shared_ptr<Collection> CollectionRegistry::get(std::string_view name) const {
  Shard& s = shard_of(name);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(name);
  return it == s.map.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Collection>> CollectionRegistry::snapshot() const {
  std::vector<std::shared_ptr<Collection>> out;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [name, c] : s.map) out.push_back(c);
  }
  return out;
}

std::size_t CollectionRegistry::size() const {
  std::size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

bool CollectionRegistry::insert(std::shared_ptr<Collection> collection) {
  Shard& s = shard_of(collection->name());
  std::unique_lock lock(s.mutex);
  return s.map.try_emplace(collection->name(), std::move(collection)).second;
}

std::shared_ptr<Collection> CollectionRegistry::remove(std::string_view name) {
  Shard& s = shard_of(name);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(name);
  if (it == s.map.end()) return nullptr;
  auto c = std::move(it->second);
  s.map.erase(it);
  return c;
}

std::expected<std::shared_ptr<Collection>, CollectionError> CollectionRegistry::create_collection(
    schema::Schema schema) {
  if (auto ok = check_collection_schema(schema); !ok) return std::unexpected(ok.error());
  if (size() >= kMaxCollections) {
    return std::unexpected(CollectionError::limit_reached(
        fmt::format("Maximum collection limit ({}) reached.", kMaxCollections)));
  }
  if (get(schema.name)) return std::unexpected(CollectionError::already_exists(schema.name));
  schema.prepare();
  auto shared = std::make_shared<const schema::Schema>(std::move(schema));

  std::shared_ptr<OverlaySink> sink;
  if (shared->persistence_enabled && shared->index_mode == schema::IndexMode::Realtime &&
      data_dir_ && hooks_.open_overlay_store) {
    auto opened = hooks_.open_overlay_store(*data_dir_, shared->name, overlay_flush_interval_ms_);
    if (opened) {
      sink = std::move(*opened);
    } else {
      // Writes the store cannot keep are refused rather than acknowledged.
      log::warn("halvex::collection",
                fmt::format("Failed to open overlay db: {}", opened.error().message),
                {{"collection", shared->name}});
      sink = std::make_shared<UnavailableOverlaySink>("Failed to open overlay store");
    }
  }
  auto collection = std::make_shared<Collection>(shared, data_dir_, std::move(sink));
  if (!insert(collection)) return std::unexpected(CollectionError::already_exists(shared->name));
  return collection;
}

namespace {

// How long a schema change waits for the overlay store to take the new field layout.
constexpr std::chrono::seconds kStoreRelayoutWait{30};

// Applies the requested field changes to `list`.
std::expected<void, CollectionError> apply_field_changes(
    std::vector<schema::FieldDef>& list, const std::vector<schema::FieldDef>& changes) {
  for (const auto& f : changes) {
    if (f.drop) {
      std::erase_if(list, [&](const schema::FieldDef& g) { return g.name == f.name; });
      continue;
    }
    if (f.name.empty()) return std::unexpected(CollectionError::invalid("Field name cannot be empty."));
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const schema::FieldDef& g) { return g.name == f.name; });
    if (it == list.end()) {
      list.push_back(f);
      list.back().drop = false;
      continue;
    }
    const bool same_type = it->type.code == f.type.code &&
                           (it->type.code != schema::FieldType::FloatArray ||
                            it->num_dim == f.num_dim);
    if (!same_type) {
      return std::unexpected(CollectionError::invalid(fmt::format(
          "Cannot change type of field `{}` from `{}` to `{}`. Drop and re-add the field "
          "instead.",
          f.name, it->type.type_str(), f.type.type_str())));
    }
    if (it->num_dim != f.num_dim) {
      return std::unexpected(CollectionError::invalid(fmt::format(
          "Cannot change `num_dim` of field `{}`. Drop and re-add the field instead.", f.name)));
    }
    if (it->vec_dist != f.vec_dist) {
      return std::unexpected(CollectionError::invalid(fmt::format(
          "Cannot change `vec_dist` of field `{}`. Drop and re-add the field instead.", f.name)));
    }
    it->facet = f.facet;
    it->index = f.index;
    it->optional = f.optional;
    it->sort = f.sort;
    it->stem = f.stem;
    it->locale = f.locale;
  }
  if (list.empty()) {
    return std::unexpected(CollectionError::invalid("Cannot drop all fields from a collection."));
  }
  return {};
}

}  // namespace

void remap_document(schema::TypedDocument& doc, const schema::Schema& from,
                    const schema::Schema& to) {
  schema::FieldMapping(from.fields, to.fields).apply(doc);
}

std::expected<schema::Schema, CollectionError> changed_schema(
    const schema::Schema& old_schema, const std::vector<schema::FieldDef>& fields,
    std::optional<boost::json::value> metadata,
    std::optional<std::vector<std::string>> synonym_sets,
    std::optional<std::vector<std::string>> curation_sets) {
  schema::Schema next;
  next.fields = old_schema.fields;
  if (auto r = apply_field_changes(next.fields, fields); !r) return std::unexpected(r.error());
  next.name = old_schema.name;
  next.default_sorting_field = old_schema.default_sorting_field;
  next.symbols_to_index = old_schema.symbols_to_index;
  next.token_separators = old_schema.token_separators;
  next.enable_nested_fields = old_schema.enable_nested_fields;
  next.index_mode = old_schema.index_mode;
  next.default_language = old_schema.default_language;
  next.persistence_enabled = old_schema.persistence_enabled;
  next.metadata = metadata ? std::move(metadata) : old_schema.metadata;
  next.synonym_sets = synonym_sets ? std::move(synonym_sets) : old_schema.synonym_sets;
  next.curation_sets = curation_sets ? std::move(curation_sets) : old_schema.curation_sets;
  if (auto ok = check_collection_schema(next); !ok) return std::unexpected(ok.error());
  next.prepare();
  return next;
}

std::expected<SchemaChange, CollectionError> CollectionRegistry::update_schema(
    std::string_view name, const std::vector<schema::FieldDef>& fields,
    std::optional<boost::json::value> metadata,
    std::optional<std::vector<std::string>> synonym_sets,
    std::optional<std::vector<std::string>> curation_sets,
    const std::function<Status(const schema::Schema&)>& before_swap,
    const std::function<void()>& after_swap) {
  // The rebuild runs under the collection's own locks only: holding the shard lock through it
  // would stall every lookup of the shard's collections for the whole build.
  for (;;) {
    std::shared_ptr<Collection> old = get(name);
    if (!old) return std::unexpected(CollectionError::not_found(std::string(name)));
    // Writes to the old collection wait until the replacement is registered.
    std::lock_guard bundle_lock(old->bundle_mutex_);
    std::lock_guard overlay_lock(old->overlay_mutex_);
    // Another change replaced it while this one waited for its locks: start from that one.
    if (get(name) != old) continue;
    const schema::Schema& old_schema = *old->schema();

    // The store takes the last change's layout before another change is written: converted
    // later by name, a field that change dropped and this one adds again would get its old
    // values back.
    if (old->overlay_flush_ && old->layout_unwritten_) {
      OverlaySink& store = *old->overlay_flush_;
      Status written = fail(ErrorKind::ServiceUnavailable, "its flush queue is full");
      if (store.relayout(old->schema())) {
        written = store.wait_written(std::chrono::steady_clock::now() + kStoreRelayoutWait);
      }
      if (!written) {
        return std::unexpected(CollectionError::unavailable(fmt::format(
            "The schema of collection `{}` cannot change now: its overlay store has not taken "
            "the last change ({}). Retry later.",
            name, written.error().message)));
      }
      old->layout_unwritten_ = false;
    }

    auto next = changed_schema(old_schema, fields, std::move(metadata), std::move(synonym_sets),
                               std::move(curation_sets));
    if (!next) return std::unexpected(std::move(next.error()));
    auto shared = std::make_shared<const schema::Schema>(std::move(*next));

    const OverlayPtr overlay = old->overlay_.load();
    std::vector<schema::TypedDocument> docs = live_documents(*old->bundle_.load(), overlay.get());
    // The overlay store is left as it is until the swap: its rows name the field layout they
    // were written in, and a restart converts them to the schema collections.json names.
    const schema::FieldMapping mapping(old_schema.fields, shared->fields);
    for (auto& d : docs) mapping.apply(d);

    SchemaChange change;
    overlay->for_each_doc([&](std::size_t, const schema::TypedDocument& d) {
      change.purge_after_save.push_back(d.id);
    });
    for (auto& id : overlay->tombstones()) change.purge_after_save.push_back(std::move(id));

    auto replacement = std::make_shared<Collection>(shared, data_dir_, old->overlay_flush_,
                                                    old->created_at.load(), old->life());
    // The store entries of folds not yet purged: the rebuilt index holds their last writes.
    for (const auto& [id, fold] : old->unpurged_) replacement->unpurged_.try_emplace(id, 0);
    replacement->updated_at = old->updated_at.load();
    replacement->last_compaction_at = old->last_compaction_at.load();
    replacement->bundle_.store(std::make_shared<const index::IndexBundle>(
        index::IndexBundle::from_segment(builder::build_segment(*shared, std::move(docs)),
                                         shared)));

    if (before_swap) {
      if (auto st = before_swap(*shared); !st) {
        return std::unexpected(CollectionError::invalid(st.error().message));
      }
    }
    Shard& s = shard_of(name);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(name);
    // Removed (dropped) during the build: nothing to replace. Only removal can get here, as
    // every replacement takes the old collection's locks first.
    if (it == s.map.end() || it->second != old) {
      return std::unexpected(CollectionError::not_found(std::string(name)));
    }
    std::shared_ptr<OverlaySink> sink = std::move(old->overlay_flush_);
    old->unpurged_.clear();
    // A write that resolved the old collection and waits for its overlay lock is refused
    // and finds the replacement under the name.
    old->retired_ = true;
    it->second = replacement;
    lock.unlock();
    if (after_swap) after_swap();
    // The store's documents take the new layout before the change is answered, so a later
    // change that adds a dropped field again finds none of its old values there. A kill before
    // this is written leaves them for the restart, which converts and stores them.
    if (sink && (!sink->relayout(shared) ||
                 !sink->wait_written(std::chrono::steady_clock::now() + kStoreRelayoutWait))) {
      replacement->layout_unwritten_ = true;
      log::warn("halvex::collection",
                "Overlay store not yet in the new field layout; the next schema change waits "
                "for it",
                {{"collection", std::string(name)}});
    }
    change.collection = std::move(replacement);
    return change;
  }
}

}  // namespace halvex::collection
