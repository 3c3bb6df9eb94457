// The single-document writes and reads, and the lookup, merge, batch rebuild and field
// discovery they share with the imports.
#include "services/documents.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
#include "collection/batch_rollback.hpp"
#include "collection/collection_registry.hpp"
#include "collection/segment_packing.hpp"
#include "common/allocator.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "llm/embed_documents.hpp"
#include "persistence/bundle_persist.hpp"
#include "schema/auto_fields.hpp"
#include "schema/schema_def.hpp"
#include "services/auto_embedding.hpp"
#include "services/build_apply.hpp"
#include "services/collection_access.hpp"
#include "services/collections_file.hpp"
#include "services/import_memory.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::services {
namespace {

constexpr const char* kTarget = "halvex::server::routes";

std::unexpected<Error> bad_request(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

std::unexpected<Error> collection_not_found(std::string_view name) {
  return fail(ErrorKind::NotFound, fmt::format("Collection `{}` not found.", name));
}

std::unexpected<Error> document_not_found(std::string_view id) {
  return fail(ErrorKind::NotFound, fmt::format("Document `{}` not found.", id));
}

std::unexpected<Error> document_not_permitted() {
  return fail(ErrorKind::Forbidden, "API key is not allowed to access this document.");
}

// "id" as a string, or a number's JSON text.
std::optional<std::string> external_id(const boost::json::value& body) {
  const auto* obj = body.if_object();
  if (!obj) return std::nullopt;
  const auto* id = obj->if_contains("id");
  if (!id) return std::nullopt;
  if (const auto* s = id->if_string()) return std::string(s->data(), s->size());
  if (id->is_int64()) return std::to_string(id->get_int64());
  if (id->is_uint64()) return std::to_string(id->get_uint64());
  if (id->is_double()) return common::format_json_f64(id->get_double());
  return std::nullopt;
}

}  // namespace

std::shared_ptr<collection::Collection> current_collection(
    CollectionsState& state, std::shared_ptr<collection::Collection> c) {
  auto now = state.registry->get(c->name());
  return now == c ? c : now;
}

std::optional<ImportAction> parse_import_action(std::string_view text) {
  if (text == "create") return ImportAction::Create;
  if (text == "upsert") return ImportAction::Upsert;
  if (text == "update") return ImportAction::Update;
  if (text == "emplace") return ImportAction::Emplace;
  return std::nullopt;
}

std::optional<schema::TypedDocument> lookup_document(const collection::Overlay& overlay,
                                                     const index::IndexBundle& bundle,
                                                     std::string_view id) {
  if (const auto* doc = overlay.get(id)) return *doc;
  if (overlay.is_tombstoned(id)) return std::nullopt;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const auto n = bundle.segments[s]->find_document(id);
    if (!n) continue;
    if (s < bundle.deleted.size() && bundle.deleted[s].contains(*n)) continue;
    return bundle.segments[s]->docs.get_document(*n);
  }
  return std::nullopt;
}

boost::json::value merge_document(const schema::TypedDocument& stored, const schema::Schema& schema,
                                  const boost::json::value& body) {
  boost::json::value merged = stored.to_json(schema);
  const auto* patch = body.if_object();
  if (patch && !patch->empty() && merged.is_object()) {
    auto& obj = merged.get_object();
    for (const auto& member : *patch) obj[member.key()] = member.value();
  }
  return merged;
}

namespace {

// Writes the new documents' part of a batch write (`appended`) on a thread of its own, under
// the collection's save lock, when the write's save will append it: the save then finds it
// written. Not on the blocking pool: the writer waits for it while holding the collection's
// write lock, which jobs there may be waiting for. The future is ready once that write
// ended, written or not; invalid when none runs.
std::future<void> start_part_prewrite(const std::shared_ptr<CollectionsState>& state,
                                      const std::shared_ptr<collection::Collection>& collection,
                                      const index::AppendedSegment& appended) {
  std::string data_dir = state->data_dir->string();
  if (!persistence::save_may_append(data_dir, collection->name(), appended)) return {};
  try {
    return std::async(
        std::launch::async, [state, collection, data_dir = std::move(data_dir), appended] {
          const std::string name = collection->name();
          std::lock_guard lock(state->save_lock(name));
          // As a save: a collection dropped or replaced meanwhile gets no files from this write.
          if (state->registry && state->registry->get(name) != collection) return;
          auto written = persistence::prewrite_appended_part(data_dir, name, appended);
          if (!written) {
            log::debug(kTarget, "new documents' part not written ahead of the save",
                       {{"collection", name}, {"error", written.error().message}});
          }
        });
  } catch (const std::system_error&) {
    return {};  // no thread: the save writes the part itself
  }
}

}  // namespace

Status rebuild_batch_index(const std::shared_ptr<CollectionsState>& state,
                           const std::shared_ptr<collection::Collection>& collection,
                           std::optional<std::string_view> leave_out,
                           std::vector<schema::TypedDocument> add) {
  // No packing or trim until this write and its save have ended.
  const common::QuietHold hold(std::chrono::seconds(1));
  // A later copy of an id in `add` supersedes an earlier one: keep the last copy of each id,
  // in order. The sets hold views of ids that stay in place while they are used.
  std::vector<std::size_t> keep;
  keep.reserve(add.size());
  {
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(add.size());
    for (std::size_t i = add.size(); i-- > 0;) {
      if (seen.insert(add[i].id).second) keep.push_back(i);
    }
  }
  std::vector<schema::TypedDocument> fresh;
  fresh.reserve(keep.size());
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) fresh.push_back(std::move(add[*it]));
  add = {};
  const auto added = static_cast<std::uint32_t>(fresh.size());
  collection::BundlePtr previous;
  collection::BundlePtr installed;
  const bool persists = state->data_dir && collection->schema()->persistence_enabled;
  // The save usually writes only the new documents' segment as one more part: that part is
  // written while the merge runs. Not for a large batch: its merge is where an import's
  // memory peaks, and the part's write buffers would add to that peak.
  std::future<void> prewrite;
  builder::AppendedReady write_part_ahead;
  if (persists) {
    write_part_ahead = [&](const index::AppendedSegment& appended) {
      if (builder::is_large_batch(added, previous->doc_count)) return;
      prewrite = start_part_prewrite(state, collection, appended);
    };
  }
  {
    auto lock = collection->lock_bundle_writes();
    previous = collection->current_bundle();
    // Only the new documents are analysed: the stored ones come over from the segments.
    collection->store_bundle_locked(builder::rebuild_bundle_with_documents(
        collection->schema(), *previous, leave_out, std::move(fresh), write_part_ahead));
    installed = collection->current_bundle();
  }
  // Not under the write lock: the part's write takes the save lock.
  if (prewrite.valid()) prewrite.wait();
  std::optional<collection::BatchRollback> rollback(std::move(previous));
  if (persists) {
    rollback->release_before_save(*collection, state->data_dir->string(), installed, added);
  }
  // Once the writes pause for a second the pages the rebuild freed (the old bundle's decoded
  // documents, the build's temporaries) go back, and a segment not packed here is packed.
  // Not before the save ends: a packed copy made while the save reads the original holds both.
  const auto release_when_quiet = [] {
    common::release_free_memory_when_quiet(std::chrono::seconds(1));
  };
  auto saved = services::persist_and_wait(state, collection);
  if (!saved) {
    release_when_quiet();
    // The answer is an error, so the change must not stay: the index goes back to what it
    // was, and a save brings the files back to it in case the failed one got far.
    {
      index::IndexBundle back = rollback->bundle();
      auto lock = collection->lock_bundle_writes();
      collection->store_bundle_locked(std::move(back));
    }
    services::schedule_persist(state, collection, {});
    return fail(ErrorKind::Internal,
                fmt::format("Failed to persist index to disk: {}", saved.error().message));
  }
  const bool large = builder::is_large_batch(added, installed->doc_count);
  // A smaller write lets the previous bundle go on a background thread: freeing an index of
  // a large collection takes long enough to matter to every request of an import.
  if (!large) {
    common::release_in_background(
        std::make_shared<collection::BatchRollback>(std::move(*rollback)));
  }
  rollback.reset();
  // Saved: the new documents' own segment is no longer needed for the next save.
  if (installed->appended) {
    index::IndexBundle kept(*installed);
    kept.appended.reset();
    (void)collection->replace_bundle_if_current(installed, std::move(kept));
  }
  // A large batch's segment is packed before the answer, once the previous bundle and the new
  // documents' segment are gone: the copy then takes less than the merge did, and it cannot
  // run beside the next request's merge, where both copies would live.
  if (large) {
    installed.reset();  // the unpacked segment goes once its copy is published
    common::release_free_memory();
    (void)collection::pack_segments(*collection, available_memory_bytes() / 4);
  }
  common::release_in_background(std::move(installed));
  release_when_quiet();
  return {};
}

bool has_discoverable_fields(const schema::Schema& s) {
  return std::any_of(s.fields.begin(), s.fields.end(),
                     [](const schema::FieldDef& f) { return f.is_discoverable(); });
}

Result<WriteSchema> write_schema(const collection::Collection& c,
                                 const std::vector<boost::json::value>& docs) {
  WriteSchema out{c.schema(), {}};
  if (!has_discoverable_fields(*out.schema)) return out;
  auto found = schema::infer_auto_fields(*out.schema, docs);
  if (!found) return fail(std::move(found.error()));
  if (found->empty()) return out;
  auto next = collection::changed_schema(*out.schema, *found);
  if (!next) return fail(next.error().to_error());
  out.schema = std::make_shared<const schema::Schema>(std::move(*next));
  out.added = std::move(*found);
  return out;
}

Result<std::shared_ptr<collection::Collection>> install_discovered_fields(
    const std::shared_ptr<CollectionsState>& state,
    const std::shared_ptr<collection::Collection>& c, const std::vector<schema::FieldDef>& added,
    bool log_discovery) {
  if (added.empty()) return c;
  // The caller holds the write lock: a writer that looked the collection up before this change
  // finds it replaced when it takes the lock, instead of writing into the retired collection.
  // collections.json holds the fields before they join the live schema: when it cannot be
  // written the write is refused and the collection stays as it was.
  std::optional<Error> unsaved;
  auto steps = schema_file_steps(*state, unsaved);
  auto changed = state->registry->update_schema(c->name(), added, std::nullopt, std::nullopt,
                                                std::nullopt, steps.before_swap, steps.after_swap);
  steps.after_swap();
  if (!changed && unsaved) {
    return fail(ErrorKind::ServiceUnavailable,
                fmt::format("Writes to collection `{}` are refused: its new fields cannot be "
                            "written to disk ({}). Retry later.",
                            c->name(), unsaved->message));
  }
  if (!changed) return fail(changed.error().to_error());
  if (log_discovery) {
    log::info(kTarget, "dynamic fields discovered from import",
              {{"collection", c->name()}, {"discovered", std::uint64_t{added.size()}}});
  }
  services::schedule_persist(state, changed->collection, std::move(changed->purge_after_save));
  return changed->collection;
}

namespace {

// A document write as composed against one snapshot of the collection: the document as it
// will be written, its typed form, and the fields it brings (installed once it is applied).
struct ComposedWrite {
  DocumentWrite write;
  schema::TypedDocument typed;
  std::vector<schema::FieldDef> added;
};

// The write mode, typing and the scoped key's checks of one document against the collection's
// current snapshot; nothing is changed. The caller holds the write lock when the outcome is to
// be written.
Result<ComposedWrite> compose_write(const CollectionsState& state, const auth::ResolvedKey* key,
                                    const collection::Collection& c, const std::string& id,
                                    const boost::json::value& body, ImportAction action,
                                    std::string_view invalid_prefix) {
  auto target = write_schema(c, {body});
  if (!target) return fail(std::move(target.error()));
  const auto& schema = *target->schema;
  auto key_filter = key_write_filter(state, key, c.name(), target->schema);
  if (!key_filter) return fail(std::move(key_filter.error()));
  const auto snap = c.snapshot();
  auto stored = lookup_document(*snap.overlay, *snap.bundle, id);
  // A scoped key neither reads, replaces nor reveals a document outside its filter: to an
  // update it is absent, and any other mode would replace it. A body that cannot be typed is
  // refused first, as it is for an absent id.
  if (stored && !key_may_see(*key_filter, *stored)) {
    if (action == ImportAction::Update) return document_not_found(id);
    if (auto typed = schema::TypedDocument::from_json(body, schema, 0); !typed) {
      return bad_request(fmt::format("{}{}", invalid_prefix, typed.error().message));
    }
    return document_not_permitted();
  }
  ComposedWrite out;
  out.write.created = !stored;
  switch (action) {
    case ImportAction::Create:
      if (stored) {
        return fail(ErrorKind::Conflict, fmt::format("Document `{}` already exists.", id));
      }
      out.write.document = body;
      break;
    case ImportAction::Upsert:
      out.write.document = body;
      break;
    case ImportAction::Update:
      if (!stored) return document_not_found(id);
      out.write.document = merge_document(*stored, *c.schema(), body);
      break;
    case ImportAction::Emplace:
      out.write.document = stored ? merge_document(*stored, *c.schema(), body) : body;
      break;
  }
  auto typed = schema::TypedDocument::from_json(out.write.document, schema, 0);
  if (!typed) {
    return bad_request(fmt::format("{}{}", invalid_prefix, typed.error().message));
  }
  // What is stored must lie inside the key's filter as well.
  if (!key_may_see(*key_filter, *typed)) return document_not_permitted();
  out.write.id = typed->id;
  // A numeric id is stored as its text: the answer shows it as every read will.
  if (auto* obj = out.write.document.if_object()) (*obj)["id"] = typed->id;
  out.typed = std::move(*typed);
  out.added = std::move(target->added);
  return out;
}

// A document embedded before the write lock was taken, with what it was composed against.
struct EmbeddedAhead {
  std::shared_ptr<collection::Collection> collection;
  std::shared_ptr<const schema::Schema> schema;
  ComposedWrite composed;
};

}  // namespace

Result<DocumentWrite> write_document(const std::shared_ptr<CollectionsState>& state,
                                     const auth::ResolvedKey* key, const llm::JobSpawner& spawn,
                                     std::shared_ptr<collection::Collection> c,
                                     std::string_view name, const boost::json::value& body,
                                     ImportAction action, std::string_view invalid_prefix) {
  const auto id = external_id(body);
  if (!id) {
    return bad_request(fmt::format("{}Missing or invalid 'id' field", invalid_prefix));
  }

  // The embeddings are fetched before the write lock is taken: a provider that holds its
  // answer must not hold up the collection's other writes. A refusal here is left to the
  // check under the lock, which decides.
  std::optional<EmbeddedAhead> ahead;
  if (llm::has_embedded_fields(*c->schema())) {
    if (auto composed = compose_write(*state, key, *c, *id, body, action, invalid_prefix)) {
      std::vector<schema::TypedDocument> add;
      add.push_back(std::move(composed->typed));
      if (auto embedded = auto_embed(*c, spawn, add, std::nullopt); !embedded) {
        return fail(std::move(embedded.error()));
      }
      composed->typed = std::move(add.front());
      ahead = EmbeddedAhead{c, c->schema(), std::move(*composed)};
    }
  }

  const std::string cname = c->name();
  std::lock_guard write(state->write_lock(cname));
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);
  auto composed = compose_write(*state, key, *c, *id, body, action, invalid_prefix);
  if (!composed) return fail(std::move(composed.error()));
  std::vector<schema::TypedDocument> add;
  // The vectors fetched ahead hold only when the same document is written by the same schema:
  // a schema change or a write of the stored document meanwhile embeds again, here.
  if (ahead && ahead->collection == c && ahead->schema == c->schema() &&
      ahead->composed.write.document == composed->write.document) {
    add.push_back(std::move(ahead->composed.typed));
  } else {
    add.push_back(std::move(composed->typed));
    if (auto embedded = auto_embed(*c, spawn, add, std::nullopt); !embedded) {
      return fail(std::move(embedded.error()));
    }
  }
  if (c->is_realtime()) {
    if (auto st = c->check_overlay_writable(); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = check_overlay_room(*c); !st) return fail(std::move(st.error()));
  }
  // Decided: only now may the document's new fields join the schema.
  auto installed = install_discovered_fields(state, c, composed->added, false);
  if (!installed) return fail(std::move(installed.error()));
  c = std::move(*installed);
  DocumentWrite out = std::move(composed->write);
  if (c->is_realtime()) {
    auto r = c->overlay_upsert(std::move(add.front()));
    if (!r) return fail(std::move(r.error()));
    compact_when_large(state, c, *r);
  } else {
    if (auto saved = rebuild_batch_index(state, c, std::nullopt, std::move(add)); !saved) {
      return fail(std::move(saved.error()));
    }
  }
  return out;
}

Result<std::optional<schema::TypedDocument>> visible_document(const CollectionsState& state,
                                                              const collection::Collection& c,
                                                              const auth::ResolvedKey* key,
                                                              std::string_view id) {
  auto key_filter = key_document_filter(state, key, c.name(), c.schema());
  if (!key_filter) return fail(std::move(key_filter.error()));
  const auto snap = c.snapshot();
  auto stored = lookup_document(*snap.overlay, *snap.bundle, id);
  // Outside a scoped key's filter a document is as absent.
  if (stored && !key_may_see(*key_filter, *stored)) stored.reset();
  return stored;
}

Result<boost::json::value> update_document(const std::shared_ptr<CollectionsState>& state,
                                           const auth::ResolvedKey* key,
                                           std::shared_ptr<collection::Collection> c,
                                           std::string_view name, std::string_view id,
                                           const boost::json::value& body) {
  const std::string cname = c->name();
  std::lock_guard write(state->write_lock(cname));
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);
  auto target = write_schema(*c, {body});
  if (!target) return fail(std::move(target.error()));
  const auto& schema = *target->schema;
  auto key_filter = key_write_filter(*state, key, c->name(), target->schema);
  if (!key_filter) return fail(std::move(key_filter.error()));
  const auto snap = c->snapshot();
  auto stored = lookup_document(*snap.overlay, *snap.bundle, id);
  if (!stored || !key_may_see(*key_filter, *stored)) return document_not_found(id);
  boost::json::value next = merge_document(*stored, *c->schema(), body);
  // The path names the document: a differing "id" in the body does not rename it, so two
  // documents never share an id.
  if (auto* obj = next.if_object()) {
    const auto stored_json = stored->to_json(*c->schema());
    if (const auto* sid =
            stored_json.is_object() ? stored_json.get_object().if_contains("id") : nullptr) {
      (*obj)["id"] = *sid;
    }
  }
  auto typed = schema::TypedDocument::from_json(next, schema, 0);
  if (!typed) return bad_request(typed.error().message);
  // The merged document must stay inside the key's filter.
  if (!key_may_see(*key_filter, *typed)) return document_not_permitted();
  if (c->is_realtime()) {
    hold_read_write_for_tests(c->name(), "patch");
    if (auto st = c->check_overlay_writable(); !st) return fail(std::move(st.error()));
    if (auto st = check_overlay_room(*c); !st) return fail(std::move(st.error()));
  }
  auto installed = install_discovered_fields(state, c, target->added, false);
  if (!installed) return fail(std::move(installed.error()));
  c = std::move(*installed);
  if (c->is_realtime()) {
    auto r = c->overlay_upsert(std::move(*typed));
    if (!r) return fail(std::move(r.error()));
    compact_when_large(state, c, *r);
  } else {
    std::vector<schema::TypedDocument> add;
    add.push_back(std::move(*typed));
    if (auto saved = rebuild_batch_index(state, c, id, std::move(add)); !saved) {
      return fail(std::move(saved.error()));
    }
  }
  return next;
}

Result<bool> delete_document_by_id(const std::shared_ptr<CollectionsState>& state,
                                   const auth::ResolvedKey* key,
                                   std::shared_ptr<collection::Collection> c, std::string_view name,
                                   std::string_view id) {
  const std::string cname = c->name();
  std::lock_guard write(state->write_lock(cname));
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);
  auto key_filter = key_write_filter(*state, key, c->name(), c->schema());
  if (!key_filter) return fail(std::move(key_filter.error()));
  const auto snap = c->snapshot();
  const auto stored = lookup_document(*snap.overlay, *snap.bundle, id);
  if (!stored || !key_may_see(*key_filter, *stored)) return false;
  if (c->is_realtime()) {
    if (auto st = c->check_overlay_writable(); !st) return fail(std::move(st.error()));
    if (auto st = c->overlay_delete(std::string(id)); !st) return fail(std::move(st.error()));
  } else {
    if (auto saved = rebuild_batch_index(state, c, id, {}); !saved) {
      return fail(std::move(saved.error()));
    }
  }
  return true;
}

}  // namespace halvex::services
