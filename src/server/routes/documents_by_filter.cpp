// PATCH and DELETE /collections/{name}/documents: every live document a filter matches.
//
// Selection reads the live view (segments less deletions, the overlay over them), so an
// overlay-only document is matched and a deleted or superseded one never is. Both run as one
// write of the collection: under its write lock, and on a batch collection under its
// bundle-writer lock from the selection to the store. A batch write marks the selected
// documents deleted (PATCH appends one segment of the changed documents) and answers once
// the index is saved; a realtime write publishes one overlay snapshot for the whole request.
#include <fmt/format.h>

#include <mutex>

#include "collection/collection_registry.hpp"
#include "collection/live_selection.hpp"
#include "common/json_write.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "server/routes/document_filter.hpp"
#include "services/documents.hpp"
#include "services/persist_jobs.hpp"

namespace halvex::server {
namespace {

Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

Response count_answer(std::string_view key, std::uint64_t n) {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64(key, n);
  w.end_object();
  return Response::json(w.take());
}

std::string id_of(const index::IndexBundle& bundle, const collection::Overlay& overlay,
                  collection::LiveRef ref) {
  if (ref.in_overlay()) return overlay.doc_at(ref.doc)->id;
  const auto& ids = bundle.segments[ref.segment]->docs.ids;
  return ref.doc < ids.size() ? std::string(ids[ref.doc]) : std::string();
}

// A batch write is answered once its index is saved. A failed save answers an error, so the
// change must not stay: `previous` is published again, and a save brings the files back to it
// in case the failed one got far. Holding the collection's write lock.
std::optional<Response> save_or_undo(const std::shared_ptr<CollectionsState>& state,
                                     const std::shared_ptr<collection::Collection>& c,
                                     collection::BundlePtr previous) {
  auto saved = services::persist_and_wait(state, c);
  if (saved) return std::nullopt;
  {
    auto bundle_lock = c->lock_bundle_writes();
    c->store_bundle_locked(index::IndexBundle(*previous));
  }
  previous.reset();
  services::schedule_persist(state, c, {});
  return ApiError(ApiError::Internal,
                  fmt::format("Failed to persist index to disk: {}", saved.error().message))
      .into_response();
}

}  // namespace

Response delete_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto filter_text = params.text("filter_by");
  if (!filter_text) return filter_text.error();
  auto truncate = params.boolean("truncate");
  if (!truncate) return truncate.error();
  if (auto batch_size = params.u64("batch_size"); !batch_size) return batch_size.error();
  if (auto ignore = params.boolean("ignore_not_found"); !ignore) return ignore.error();

  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);

  const bool all = truncate->value_or(false);
  // Truncation empties the collection as a whole: not for a key with a document filter.
  if (all) {
    if (auto refused = refuse_whole_collection_change(request)) return std::move(*refused);
  }
  // `text` views this string: it must outlive every use of the filter.
  const std::string given = filter_text->value_or("");
  std::string_view text = all ? std::string_view() : trim_filter_text(given);
  if (!all && text.empty()) {
    return bad_request(
        "Parameter `filter_by` is required (pass `truncate=true` to delete all documents).");
  }

  std::lock_guard write(state->write_lock(c->name()));
  c = services::current_collection(*state, std::move(c));
  if (!c) return collection_not_found(*name);
  // With truncate the request's filter is not read, but a scoped key's still applies.
  auto filter = document_request_filter(request, text, *c->schema());
  if (!filter) return filter.error();
  const filter::FilterNode* node = *filter ? &**filter : nullptr;

  if (c->is_realtime()) {
    // A change the overlay store cannot commit now is refused, never acknowledged.
    if (auto st = c->check_overlay_writable(); !st)
      return ApiError::from(st.error()).into_response();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, node);
    if (refs.empty()) return count_answer("num_deleted", 0);
    std::vector<std::string> ids;
    ids.reserve(refs.size());
    for (const auto& r : refs) ids.push_back(id_of(*snap.bundle, *snap.overlay, r));
    if (auto st = c->overlay_write_batch({}, std::move(ids)); !st) {
      return bad_request(st.error().message);
    }
    return count_answer("num_deleted", refs.size());
  }
  collection::BundlePtr previous;
  std::size_t deleted = 0;
  {
    auto bundle_lock = c->lock_bundle_writes();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, node);
    if (refs.empty()) return count_answer("num_deleted", 0);
    deleted = refs.size();
    previous = snap.bundle;
    c->store_bundle_locked(collection::bundle_with_changes(*snap.bundle, refs, {}));
  }
  if (auto failed = save_or_undo(state, c, std::move(previous))) return *failed;
  return count_answer("num_deleted", deleted);
}

Response update_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto filter_text = params.text("filter_by");
  if (!filter_text) return filter_text.error();
  auto body = json_value_body(request);
  if (!body) return body.error();

  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  const std::string given = filter_text->value_or("");
  const std::string_view text = trim_filter_text(given);
  if (text.empty()) return bad_request("Parameter `filter_by` is required.");

  std::lock_guard write(state->write_lock(c->name()));
  c = services::current_collection(*state, std::move(c));
  if (!c) return collection_not_found(*name);
  const schema::Schema& schema = *c->schema();
  auto filter = document_request_filter(request, text, schema);
  if (!filter) return filter.error();
  const auto* patch = body->if_object();
  if (patch == nullptr) return bad_request("Expected JSON object");

  // Every match is converted before anything is written: a failure writes nothing.
  const auto convert = [&](const collection::Collection::Snapshot& snap,
                           const std::vector<collection::LiveRef>& refs,
                           std::vector<collection::LiveRef>& used,
                           std::vector<schema::TypedDocument>& out) -> std::optional<Response> {
    for (const auto& r : refs) {
      auto doc = collection::read_live(*snap.bundle, *snap.overlay, r);
      if (!doc) continue;
      boost::json::value merged = doc->to_json(schema);
      if (auto* obj = merged.if_object()) {
        for (const auto& member : *patch) {
          if (member.key() != "id") (*obj)[member.key()] = member.value();
        }
      }
      auto typed = schema::TypedDocument::from_json(merged, schema, 0);
      if (!typed) return bad_request(typed.error().message);
      used.push_back(r);
      out.push_back(std::move(*typed));
    }
    return std::nullopt;
  };

  std::vector<collection::LiveRef> used;
  std::vector<schema::TypedDocument> updates;
  if (c->is_realtime()) {
    if (auto st = c->check_overlay_writable(); !st)
      return ApiError::from(st.error()).into_response();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, &**filter);
    if (auto failed = convert(snap, refs, used, updates)) return *failed;
    if (updates.empty()) return count_answer("num_updated", 0);
    const std::size_t n = updates.size();
    if (auto st = c->overlay_write_batch(std::move(updates), {}); !st) {
      return bad_request(st.error().message);
    }
    return count_answer("num_updated", n);
  }
  collection::BundlePtr previous;
  std::size_t n = 0;
  {
    auto bundle_lock = c->lock_bundle_writes();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, &**filter);
    if (auto failed = convert(snap, refs, used, updates)) return *failed;
    if (updates.empty()) return count_answer("num_updated", 0);
    n = updates.size();
    previous = snap.bundle;
    c->store_bundle_locked(collection::bundle_with_changes(*snap.bundle, used, std::move(updates)));
  }
  if (auto failed = save_or_undo(state, c, std::move(previous))) return *failed;
  return count_answer("num_updated", n);
}

}  // namespace halvex::server
