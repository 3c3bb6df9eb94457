// What the analytics events of a key with a document filter may name, count and list: only
// the documents the key sees, and no count that would take one of them out of its filter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_rule.hpp"
#include "analytics/analytics_state.hpp"
#include "filter/filter_node.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"
#include "services/collection_access.hpp"

namespace halvex::collection {
class Collection;
}  // namespace halvex::collection

namespace halvex::server {

// For a key with a document filter: 404 "Document `{}` not found." for the first named document
// of `collection` (the resolved name) that it does not see, as for an absent one. Nullopt when
// it sees every one, or filters nothing.
std::optional<Response> refused_event_documents(
    const CollectionsState& state, const Request& request, const std::string& collection,
    const std::optional<std::string>& doc_id,
    const std::optional<std::vector<std::string>>& doc_ids);

// Counts an event of the counter `rule` on `collection` (the resolved name, in its `life`). A key
// with a document filter counts it only when every target, with the deltas pending for its counter
// field and this event's weight applied as the flush applies them, stays inside the filter;
// otherwise 403 "API key is not allowed to access this document." and nothing is counted.
std::optional<Response> count_counter_event(CollectionsState& state, const Request& request,
                                            const analytics::AnalyticsRule& rule,
                                            const std::string& collection, std::uint64_t life,
                                            const std::optional<std::string>& doc_id,
                                            const std::optional<std::vector<std::string>>& doc_ids);

// The log entries GET /analytics/events shows to a key with a document filter: those that name
// documents, every one of which the key sees in the entry's collection (in the entry's life). An
// entry that names no document is not the key's to see. Asks each collection's filter once.
class EventsSeenByKey {
 public:
  EventsSeenByKey(const CollectionsState& state, const Request& request)
      : state_(state), request_(request) {}
  bool operator()(const analytics::AnalyticsLogEntry& entry);

 private:
  struct View {
    std::shared_ptr<collection::Collection> collection;
    services::KeyDocumentFilter filter;
  };
  // Null: the key sees no document of that collection.
  const View* view(const std::string& name);

  const CollectionsState& state_;
  const Request& request_;
  std::map<std::string, std::optional<View>, std::less<>> views_;
};

}  // namespace halvex::server
