// A filtered key's analytics events: the documents they name, the counts they add, the log
// entries shown.
#include "server/routes/analytics_event_scope.hpp"

#include <fmt/format.h>

#include <span>

#include "analytics/flush_documents.hpp"
#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/routes/collections.hpp"
#include "services/collection_access.hpp"
#include "services/documents.hpp"

namespace halvex::server {
namespace {

// Confines a key whose access is limited by a document filter to the documents it can see when it
// posts or lists analytics events. A post first passes refused_event_documents, which looks up the
// named documents; a counter event then reaches count_counter_event, which tries the new total
// against the filter before any delta is added. EventsSeenByKey applies the same visibility test
// to log entries being listed and keeps one view per collection name for as long as the object
// lives. On the posting side, keys without a document filter skip these tests.
const auth::ResolvedKey* request_key(const Request& request) {
  return request.extension<auth::ResolvedKey>();
}

// Every id an event or a log entry names: the single one, then the list.
std::vector<std::string_view> named_ids(const std::optional<std::string>& doc_id,
                                        const std::optional<std::vector<std::string>>& doc_ids) {
  std::vector<std::string_view> out;
  if (doc_id) out.push_back(*doc_id);
  if (doc_ids) out.insert(out.end(), doc_ids->begin(), doc_ids->end());
  return out;
}

// Gives false both for an absent document and for one the filter hides, so callers answer the two
// alike and do not reveal that a hidden document exists.
bool sees(const collection::Collection& c, const services::KeyDocumentFilter& filter,
          std::string_view id) {
  const auto snap = c.snapshot();
  auto stored = services::lookup_document(*snap.overlay, *snap.bundle, id);
  return stored && services::key_may_see(filter, *stored);
}

// The other counter rules whose deltas land on the same field of the same collection.
std::vector<std::string> rules_sharing_field(const CollectionsState& state,
                                             const analytics::AnalyticsRule& rule,
                                             const std::string& collection) {
  std::vector<std::string> out;
  // Dereferences params and counter_field unchecked: the caller must have tested both, as
  // count_counter_event does.
  const std::string& field = *rule.params->counter_field;
  for (const analytics::AnalyticsRule& r : state.analytics->list_rules_sorted()) {
    if (r.type != "counter" || r.name == rule.name || !r.params ||
        r.params->counter_field != field) {
      continue;
    }
    // A stored rule may name its collection by an alias while `collection` is already resolved, so
    // names are compared after resolving. With alias `shop` pointing at `items_v2`, a rule on
    // `shop` and a rule on `items_v2` share the field.
    const std::string target =
        state.aliases ? collection::resolve_alias(*state.aliases, r.collection) : r.collection;
    if (target == collection) out.push_back(r.name);
  }
  return out;
}

}  // namespace

std::optional<Response> refused_event_documents(
    const CollectionsState& state, const Request& request, const std::string& collection,
    const std::optional<std::string>& doc_id,
    const std::optional<std::vector<std::string>>& doc_ids) {
  const auto* key = request_key(request);
  if (!services::key_filters_documents(key) || (!doc_id && !doc_ids)) return std::nullopt;
  auto c = state.registry->get(collection);
  if (!c) return collection_not_found(collection);
  auto filter = services::key_document_filter(state, key, c->name(), c->schema());
  if (!filter) return ApiError::from(filter.error()).into_response();
  for (std::string_view id : named_ids(doc_id, doc_ids)) {
    if (sees(*c, *filter, id)) continue;
    return ApiError(ApiError::NotFound, fmt::format("Document `{}` not found.", id))
        .into_response();
  }
  return std::nullopt;
}

std::optional<Response> count_counter_event(
    CollectionsState& state, const Request& request, const analytics::AnalyticsRule& rule,
    const std::string& collection, std::uint64_t life, const std::optional<std::string>& doc_id,
    const std::optional<std::vector<std::string>>& doc_ids) {
  const auto* key = request_key(request);
  const analytics::CollectionLife made_in{collection, life};
  // This test also guards the dereference of counter_field below and in rules_sharing_field.
  if (!services::key_filters_documents(key) || !rule.params || !rule.params->counter_field) {
    state.analytics->add_doc_weight(rule.name, doc_id, doc_ids, rule.weight(), made_in);
    return std::nullopt;
  }
  auto c = state.registry->get(collection);
  // A collection dropped and created again under the same name has another life; the event was
  // made in the old one, so it is refused rather than counted in the new one.
  if (!c || c->life() != life) return collection_not_found(collection);
  const auto schema = c->schema();
  // A counter is a write of the document by this key.
  auto filter = services::key_write_filter(state, key, c->name(), schema);
  if (!filter) return ApiError::from(filter.error()).into_response();
  const std::string& field = *rule.params->counter_field;
  const std::vector<std::string> sharing = rules_sharing_field(state, rule, collection);
  // The target as the flush would write it with every delta now pending for it: it must stay
  // inside the filter, as a write of that document by this key must.
  auto stays_inside = [&](std::string_view id, std::int64_t delta) {
    const auto snap = c->snapshot();
    auto stored = services::lookup_document(*snap.overlay, *snap.bundle, id);
    if (!stored || !services::key_may_see(*filter, *stored)) return false;
    // Tries the filter on the counted result, not just on the stored document. If the filter wants
    // a count below 10, a stored 8 with 1 pending and a weight of 1 comes to 10 and is refused.
    auto counted = analytics::counter_document(*stored, *schema, field, delta);
    // A document the flush cannot type is not written.
    return !counted || services::key_may_see(*filter, *counted);
  };
  // The check is handed to the add because the pending deltas are held there. It captures locals
  // by reference, so it must not be kept beyond this call.
  if (!state.analytics->add_doc_weight_if(rule.name, sharing, doc_id, doc_ids, rule.weight(),
                                          stays_inside, made_in)) {
    return ApiError(ApiError::Forbidden, "API key is not allowed to access this document.")
        .into_response();
  }
  return std::nullopt;
}

bool EventsSeenByKey::operator()(const analytics::AnalyticsLogEntry& entry) {
  const auto ids = named_ids(entry.doc_id, entry.doc_ids);
  if (ids.empty()) return false;
  const View* v = view(entry.collection);
  if (v == nullptr || v->collection->life() != entry.life) return false;
  // One hidden id hides the whole entry, since an entry is written out with its full id list.
  for (std::string_view id : ids) {
    if (!sees(*v->collection, v->filter, id)) return false;
  }
  return true;
}

const EventsSeenByKey::View* EventsSeenByKey::view(const std::string& name) {
  auto it = views_.find(name);
  if (it == views_.end()) {
    // Stays empty when the name does not resolve for this key, the collection is gone or its
    // filter cannot be built. The empty result is cached too, so later entries of that collection
    // do not repeat the attempt.
    std::optional<View> v;
    if (auto resolved = resolve_collection_name(state_, request_, name)) {
      if (auto c = state_.registry->get(*resolved)) {
        if (auto filter = services::key_document_filter(state_, request_key(request_), c->name(),
                                                        c->schema())) {
          v = View{std::move(c), std::move(*filter)};
        }
      }
    }
    it = views_.emplace(name, std::move(v)).first;
  }
  // Map nodes do not move on insertion, so a returned pointer stays valid while further names are
  // added.
  return it->second ? &*it->second : nullptr;
}

}  // namespace halvex::server
