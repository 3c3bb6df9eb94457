// The by-filter update and delete, and the filter of a document request.
#include "services/documents_by_filter.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "collection/live_selection.hpp"
#include "filter/parser.hpp"
#include "search/hit_projection.hpp"
#include "search/key_schema_view.hpp"
#include "search/sort_parser_text.hpp"
#include "services/build_apply.hpp"
#include "services/collection_access.hpp"
#include "services/documents.hpp"
#include "services/persist_jobs.hpp"
#include "services/search_road.hpp"

namespace halvex::services {
namespace {

std::unexpected<Error> bad_request(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

std::unexpected<Error> collection_not_found(std::string_view name) {
  return fail(ErrorKind::NotFound, fmt::format("Collection `{}` not found.", name));
}

// The parser answers in two layers, an error or an optional node, and both the error and the empty
// optional end here as BadRequest, so callers get a plain node they can move.
Result<filter::FilterNode> parse_one(std::string_view text, const schema::Schema& schema,
                                     filter::FilterSource source = filter::FilterSource::Request) {
  auto parsed = filter::parse_filter(text, schema, source);
  if (!parsed) return bad_request(parsed.error().message);
  if (!*parsed) return bad_request("Invalid filter expression.");
  return std::move(**parsed);
}

// The reference is a position, not an id: it indexes the overlay's documents or one segment's id
// list, so it must come from a selection over this same bundle and overlay. A position past the
// end of a segment's list gives an empty string.
std::string id_of(const index::IndexBundle& bundle, const collection::Overlay& overlay,
                  collection::LiveRef ref) {
  if (ref.in_overlay()) return overlay.doc_at(ref.doc)->id;
  const auto& ids = bundle.segments[ref.segment]->docs.ids;
  return ref.doc < ids.size() ? std::string(ids[ref.doc]) : std::string();
}

// A batch write is answered once its index is saved. A failed save answers an error, so the
// change must not stay: `previous` is published again, and a save brings the files back to it
// in case the failed one got far. Holding the collection's write lock.
Status save_or_undo(const std::shared_ptr<CollectionsState>& state,
                    const std::shared_ptr<collection::Collection>& c,
                    collection::BundlePtr previous) {
  // Callers have left their own bundle-lock scope by now, so the wait for the disk runs under the
  // collection's write lock alone and the lock can be taken again below.
  auto saved = persist_and_wait(state, c);
  if (saved) return {};
  {
    auto bundle_lock = c->lock_bundle_writes();
    // A copy is stored because `previous` is shared and a reader's snapshot may still hold it.
    c->store_bundle_locked(index::IndexBundle(*previous));
  }
  // Dropped before the second save is scheduled, so that this call no longer keeps the old bundle
  // in memory.
  previous.reset();
  schedule_persist(state, c, {});
  // The caller gets the first save's message; the outcome of the scheduled one is not looked at
  // here.
  return fail(ErrorKind::Internal,
              fmt::format("Failed to persist index to disk: {}", saved.error().message));
}

}  // namespace

// Gathers at most two nodes, the request's and then the key's, and joins them. Parsing each text
// alone keeps an OR in the request from reaching past the key's condition, as it could if the two
// strings were glued together.
Result<std::optional<filter::FilterNode>> document_request_filter(const auth::ResolvedKey* key,
                                                                  std::string_view text,
                                                                  const schema::Schema& schema) {
  std::vector<filter::FilterNode> parts;
  // The request's own filter is checked first, against the key's view of the schema (a field
  // its lists hide is one the collection does not have); the key's holds whatever the request
  // asks.
  if (!text.empty()) {
    // Built only when the key lists fields to include or exclude; otherwise the request is parsed
    // against the full schema without a copy.
    std::optional<schema::Schema> view;
    if (const auto* scoped = key != nullptr ? key->scoped_params() : nullptr;
        scoped != nullptr && (scoped->include_fields || scoped->exclude_fields)) {
      view = search::key_schema_view(
          schema, search::projection_lists(scoped->include_fields, scoped->exclude_fields));
    }
    auto node = parse_one(text, view ? *view : schema);
    if (!node) return std::unexpected(std::move(node.error()));
    parts.push_back(std::move(*node));
  }
  if (key != nullptr) {
    // Parsed against the full schema, not the view, so a key may filter on a field that its own
    // lists hide from the request.
    if (const auto* scoped = key->scoped_params(); scoped != nullptr && scoped->filter_by) {
      const std::string_view own = search::detail::trim_white_space(*scoped->filter_by);
      if (!own.empty()) {
        auto node = parse_one(own, schema, filter::FilterSource::Other);
        // A key filter that does not parse fails the request; skipping it would let the key reach
        // documents outside its limit.
        if (!node) return std::unexpected(std::move(node.error()));
        parts.push_back(std::move(*node));
      }
    }
  }
  if (parts.empty()) return std::nullopt;
  return filter::and_all(std::move(parts));
}

Result<std::uint64_t> delete_documents_by_filter(const std::shared_ptr<CollectionsState>& state,
                                                 const auth::ResolvedKey* key,
                                                 std::shared_ptr<collection::Collection> c,
                                                 std::string_view name, std::string_view filter_by,
                                                 bool truncate) {
  // Empty text under truncate makes document_request_filter add only the key's part.
  const std::string_view text =
      truncate ? std::string_view() : search::detail::trim_white_space(filter_by);
  if (!truncate && text.empty()) {
    return bad_request(
        "Parameter `filter_by` is required (pass `truncate=true` to delete all documents).");
  }
  // Locked by the collection's own name, not by `name`, which is only the caller's wording for
  // messages.
  std::lock_guard write(state->write_lock(c->name()));
  // Looked up again only once the lock is held; the schema, filter and joins below must all come
  // from this collection.
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);
  if (auto refused = refuse_joined_write(*state, key, c->name(), *c->schema()); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // With truncate the request's filter is not read, but a scoped key's still applies.
  auto filter = document_request_filter(key, text, *c->schema());
  if (!filter) return std::unexpected(std::move(filter.error()));
  // Points into `filter`, which therefore has to outlive the selection. Null means no condition,
  // so every live document is selected.
  const filter::FilterNode* node = *filter ? &**filter : nullptr;
  // JOIN leaves select as a search's do: the joined collections checked against the key.
  auto made = make_filter_joins(search_services(*state), key, c->name(), c->schema(), node);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto joins = std::move(*made);

  if (c->is_realtime()) {
    // A change the overlay store cannot commit now is refused, never acknowledged.
    if (auto st = c->check_overlay_writable(); !st) return std::unexpected(std::move(st.error()));
    // One snapshot serves both the selection and the id lookup, since the references are positions
    // that mean nothing in another one.
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, node, joins.get());
    if (refs.empty()) return 0;
    std::vector<std::string> ids;
    ids.reserve(refs.size());
    // The overlay deletes by id, so the positions are turned into ids first.
    for (const auto& r : refs) ids.push_back(id_of(*snap.bundle, *snap.overlay, r));
    hold_read_write_for_tests(c->name(), "delete by filter");
    // A refused write answers its own kind (a retired collection, a full store queue: 503).
    if (auto st = c->overlay_write_batch({}, std::move(ids)); !st) {
      return std::unexpected(std::move(st.error()));
    }
    return refs.size();
  }
  collection::BundlePtr previous;
  std::size_t deleted = 0;
  {
    // Held from the snapshot to the store: a bundle swapped in between would leave the references
    // pointing at other documents, and storing ours would drop that change.
    auto bundle_lock = c->lock_bundle_writes();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, node, joins.get());
    if (refs.empty()) return 0;
    deleted = refs.size();
    previous = snap.bundle;
    c->store_bundle_locked(collection::bundle_with_changes(*snap.bundle, refs, {}));
  }
  if (auto saved = save_or_undo(state, c, std::move(previous)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return deleted;
}

Result<std::uint64_t> update_documents_by_filter(const std::shared_ptr<CollectionsState>& state,
                                                 const auth::ResolvedKey* key,
                                                 std::shared_ptr<collection::Collection> c,
                                                 std::string_view name, std::string_view filter_by,
                                                 const boost::json::value& patch_body) {
  const std::string_view text = search::detail::trim_white_space(filter_by);
  // Unlike deletion there is no way to ask for every document, and a non-empty text also
  // guarantees that `filter` holds a node when it is dereferenced below.
  if (text.empty()) return bad_request("Parameter `filter_by` is required.");
  std::lock_guard write(state->write_lock(c->name()));
  c = current_collection(*state, std::move(c));
  if (!c) return collection_not_found(name);
  // Patched documents are typed by the installed schema; no field discovery runs here, so a patch
  // does not extend the schema.
  const schema::Schema& schema = *c->schema();
  auto filter = document_request_filter(key, text, schema);
  if (!filter) return std::unexpected(std::move(filter.error()));
  const auto* patch = patch_body.if_object();
  if (patch == nullptr) return bad_request("Expected JSON object");
  // Every updated document must stay inside a scoped key's own filter.
  auto key_filter = key_write_filter(*state, key, c->name(), c->schema());
  if (!key_filter) return std::unexpected(std::move(key_filter.error()));
  auto made = make_filter_joins(search_services(*state), key, c->name(), c->schema(), &**filter);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto joins = std::move(*made);

  // Every match is converted before anything is written: a failure writes nothing.
  const auto convert = [&](const collection::Collection::Snapshot& snap,
                           const std::vector<collection::LiveRef>& refs,
                           std::vector<collection::LiveRef>& used,
                           std::vector<schema::TypedDocument>& out) -> Status {
    for (const auto& r : refs) {
      auto doc = collection::read_live(*snap.bundle, *snap.overlay, r);
      // A reference with no readable document is left out of both lists, which is why the answer
      // counts `updates` and not `refs`.
      if (!doc) continue;
      boost::json::value merged = doc->to_json(schema);
      if (auto* obj = merged.if_object()) {
        for (const auto& member : *patch) {
          // Members are replaced whole, not merged deeper: {"a": {"x": 1, "y": 2}} patched with
          // {"a": {"x": 3}} becomes {"a": {"x": 3}}. The id is skipped, or every match would end
          // up under the same one.
          if (member.key() != "id") (*obj)[member.key()] = member.value();
        }
      }
      auto typed = schema::TypedDocument::from_json(merged, schema, 0);
      if (!typed) return bad_request(std::move(typed.error().message));
      if (!key_may_see(*key_filter, *typed)) {
        return fail(ErrorKind::Forbidden, "API key is not allowed to access this document.");
      }
      used.push_back(r);
      out.push_back(std::move(*typed));
    }
    return {};
  };

  std::vector<collection::LiveRef> used;
  std::vector<schema::TypedDocument> updates;
  if (c->is_realtime()) {
    if (auto st = c->check_overlay_writable(); !st) return std::unexpected(std::move(st.error()));
    // Asked before the selection and conversion, so a refusal costs no work. Deletion by filter
    // has no such check, as it puts no documents into the overlay.
    if (auto st = check_overlay_room(*c); !st) return std::unexpected(std::move(st.error()));
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, &**filter, joins.get());
    if (auto failed = convert(snap, refs, used, updates); !failed) {
      return std::unexpected(std::move(failed.error()));
    }
    if (updates.empty()) return 0;
    hold_read_write_for_tests(c->name(), "update by filter");
    // Counted before the move empties the vector.
    const std::size_t n = updates.size();
    // No ids to delete are passed: the overlay's copy of an id is read ahead of the one in the
    // segments, so the new version hides the old.
    if (auto st = c->overlay_write_batch(std::move(updates), {}); !st) {
      return std::unexpected(std::move(st.error()));
    }
    // The overlay is fetched anew, so the count includes the documents just written.
    compact_when_large(state, c, c->current_overlay()->doc_count());
    return n;
  }
  collection::BundlePtr previous;
  std::size_t n = 0;
  {
    auto bundle_lock = c->lock_bundle_writes();
    const auto snap = c->snapshot();
    const auto refs = collection::select_live(*snap.bundle, *snap.overlay, &**filter, joins.get());
    if (auto failed = convert(snap, refs, used, updates); !failed) {
      return std::unexpected(std::move(failed.error()));
    }
    if (updates.empty()) return 0;
    n = updates.size();
    previous = snap.bundle;
    // Old copies leave and new ones enter in one stored bundle, so a reader sees either the state
    // before the patch or the whole of it.
    c->store_bundle_locked(collection::bundle_with_changes(*snap.bundle, used, std::move(updates)));
  }
  if (auto saved = save_or_undo(state, c, std::move(previous)); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return n;
}

}  // namespace halvex::services
