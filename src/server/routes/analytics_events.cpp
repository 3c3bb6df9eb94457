// The analytics event endpoints and the status counters.
#include "server/routes/analytics_events.hpp"

#include <fmt/format.h>

#include "analytics/analytics.hpp"
#include "collection/collection_registry.hpp"
#include "common/clock.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/analytics_event_scope.hpp"
#include "server/routes/analytics_rules.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "services/collection_access.hpp"

namespace halvex::server {
namespace {

// Takes in analytics events, lists the logged ones and reports the status counters. A posted body
// is read into an AnalyticsEvent through two record shapes, matched to its stored rule, checked
// against the key's collections and documents, and only then handed to the analytics state as a
// log entry, a counter delta or a query count. Whatever is recorded carries the collection's
// resolved name and its life. Listing compares that life with the current one, so entries of a
// dropped collection do not show up under a new collection of the same name.
struct EventData {
  std::optional<std::string> q;
  std::optional<std::string> doc_id;
  std::optional<std::vector<std::string>> doc_ids;
  std::optional<std::string> user_id;
  std::optional<std::string> analytics_tag;

  // Counts bytes, not characters, over the texts of `data` alone; the event's name and type are
  // not included. A `q` of "shoes" with doc_ids "12" and "345" gives 5 + 2 + 3 = 10.
  std::size_t text_bytes() const {
    std::size_t n = 0;
    for (const auto* s : {&q, &doc_id, &user_id, &analytics_tag}) {
      if (*s) n += (*s)->size();
    }
    if (doc_ids) {
      for (const std::string& id : *doc_ids) n += id.size();
    }
    return n;
  }
};

struct AnalyticsEvent {
  std::string name;
  std::string event_type;
  EventData data;
};

// The order of the fields here is the index read_event switches on, so a change in one needs the
// same change in the other. The shape is static and built once, on first use.
const common::RecordShape& event_shape() {
  static const common::RecordShape shape(
      "AnalyticsEvent", {{"name", true, true}, {"event_type", true, true}, {"data", true, true}});
  return shape;
}

const common::RecordShape& data_shape() {
  static const common::RecordShape shape("AnalyticsEventData", {{"q", false, true},
                                                                {"doc_id", false, true},
                                                                {"doc_ids", false, true},
                                                                {"user_id", false, true},
                                                                {"analytics_tag", false, true}});
  return shape;
}

// Reads the outer record and, at index 2, the nested `data` record with its own indexes. The last
// field of each shape falls to `default`: a field appended to a shape without a new case would be
// read as `data` or as `analytics_tag`.
Status read_event(common::JsonCursor& c, AnalyticsEvent& out) {
  return c.read_record(event_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.name);
      case 1:
        return m.read_string(out.event_type);
      default:
        return m.read_record(data_shape(), [&](common::JsonCursor& d, std::size_t j) -> Status {
          switch (j) {
            case 0:
              return d.read_opt_string(out.data.q);
            case 1:
              return d.read_opt_string(out.data.doc_id);
            case 2:
              return d.read_opt_string_list(out.data.doc_ids);
            case 3:
              return d.read_opt_string(out.data.user_id);
            default:
              return d.read_opt_string(out.data.analytics_tag);
          }
        });
    }
  });
}

Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

// Absent optional members are left out, except `user_id`, which is written as an empty string. The
// entry's life is internal and is not written.
void write_event(common::JsonWriter& w, const analytics::AnalyticsLogEntry& e) {
  w.begin_object();
  w.member_string("collection", e.collection);
  if (e.doc_id) w.member_string("doc_id", *e.doc_id);
  if (e.doc_ids) {
    w.key("doc_ids");
    w.begin_array();
    for (const std::string& id : *e.doc_ids) w.string(id);
    w.end_array();
  }
  w.member_string("event_type", e.event_type);
  w.member_string("name", e.name);
  if (e.query) w.member_string("query", *e.query);
  w.member_u64("timestamp", e.timestamp);
  w.member_string("user_id", e.user_id.value_or(""));
  w.end_object();
}

}  // namespace

// The checks run from the cheapest to those that need the rule, its collections and its documents,
// and all recording comes after them. A new check belongs before the branch on the rule's type, or
// a refused event could leave a trace.
Response post_analytics_event_handler(CollectionsState& state, Request& request) {
  if (auto refusal = check_json_content_type(request)) return *refusal;
  AnalyticsEvent event;
  if (auto st = common::read_json_text(request.body, common::kRequestText,
                                       [&](common::JsonCursor& c) { return read_event(c, event); });
      !st) {
    return json_body_refusal(st.error());
  }
  if (const std::size_t bytes = event.data.text_bytes(); bytes > analytics::kMaxEventDataBytes) {
    return bad_request(fmt::format("Analytics event data is {} bytes, exceeding the maximum of {}.",
                                   bytes, analytics::kMaxEventDataBytes));
  }
  const std::int64_t secs = common::unix_seconds();
  // A clock before 1970 is taken as 0; a plain cast would turn -1 into 18446744073709551615 and
  // make the entry look newest.
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  auto rule = state.analytics->get_rule(event.name);
  if (!rule) return bad_request(fmt::format("Analytics rule `{}` not found.", event.name));
  // The rule's source and destination, through their aliases, once.
  auto checked = authorize_request_collections(state, request, rule_collections(*rule));
  if (!checked) return std::move(checked.error());
  // A query rule's counts become documents of its destination: a change of that collection as
  // a whole, which a key with a document filter does not make.
  if (rule->is_query_rule()) {
    if (auto refused = refuse_whole_collection_change(request)) return std::move(*refused);
  }
  if (event.event_type != rule->event_type) {
    return bad_request(fmt::format("Event type `{}` does not match rule `{}`'s event type `{}`.",
                                   event.event_type, rule->name, rule->event_type));
  }
  // Comes after the collection check, so a key without access to the collection gets that refusal
  // and learns nothing about its documents.
  if (auto refused = refused_event_documents(state, request, checked->front(), event.data.doc_id,
                                             event.data.doc_ids)) {
    return std::move(*refused);
  }
  // What the event leaves behind belongs to the collection it is made in (the rule's, through
  // its alias now) and to that collection's life: an event in no collection leaves nothing.
  const auto made_in = state.registry->get(checked->front());
  // The collection may have been dropped since its name was resolved. Holding the pointer from
  // here on keeps name and life from the same collection object.
  if (!made_in) return collection_not_found(checked->front());
  const analytics::CollectionLife source{made_in->name(), made_in->life()};
  if (rule->type == "log") {
    // The texts are moved out of `event` here, so nothing after this branch may read them.
    state.analytics->log_event({.name = rule->name,
                                .event_type = std::move(event.event_type),
                                .collection = made_in->name(),
                                .query = std::move(event.data.q),
                                .doc_id = std::move(event.data.doc_id),
                                .doc_ids = std::move(event.data.doc_ids),
                                .user_id = std::move(event.data.user_id),
                                .timestamp = now,
                                .life = made_in->life()});
  } else if (rule->type == "counter") {
    // Does the counting as well as the check; an empty result means the event has been counted.
    if (auto refused = count_counter_event(state, request, *rule, made_in->name(), made_in->life(),
                                           event.data.doc_id, event.data.doc_ids)) {
      return std::move(*refused);
    }
  } else if (rule->is_query_rule()) {
    // Only query rules need `q`; log and counter events are accepted without it.
    if (!event.data.q) return bad_request("Query events need `data.q`.");
    // The length limit applies to the lower-cased text, so it is judged inside count_query rather
    // than on the raw `q`; false means nothing was counted.
    if (!state.analytics->count_query(rule->name, *event.data.q, source)) {
      return bad_request(
          fmt::format("`data.q` is longer than the {} bytes of a document id once lower-cased.",
                      analytics::kMaxQueryTextBytes));
    }
  }
  return Response::json("{\"ok\":true}");
}

Response get_analytics_events_handler(CollectionsState& state, Request& request) {
  // Each parameter has two layers: an error for a value that cannot be read, and an empty optional
  // for one not given. All three are read before any is required, so an unreadable `n` is reported
  // ahead of a missing `user_id`.
  QueryParams params(request.query);
  auto user_id = params.text("user_id");
  if (!user_id) return user_id.error();
  auto name = params.text("name");
  if (!name) return name.error();
  auto n = params.u64("n");
  if (!n) return n.error();
  if (!*user_id) return query_refusal("missing field `user_id`");
  if (!*name) return query_refusal("missing field `name`");
  if (!*n) return query_refusal("missing field `n`");
  // An entry is shown only while its collection lives in the life it was logged in, to a key
  // that may read that collection (by its own name: an alias made later of a dropped name
  // leads elsewhere).
  auto allowed = [&](std::string_view collection, std::uint64_t life) -> bool {
    auto c = state.registry->get(collection);
    // The life test drops entries of a collection that was since removed, even if its name is in
    // use again.
    if (!c || c->life() != life) return false;
    auto resolved = resolve_collection_name(state, request, collection);
    // Demands that the name resolve to itself. If `old` was dropped and is now an alias of `new`,
    // it resolves to `new` and the entry stays hidden.
    return resolved && *resolved == collection;
  };
  // A key with a document filter sees only the entries naming documents it sees.
  std::optional<EventsSeenByKey> seen;
  if (services::key_filters_documents(request.extension<auth::ResolvedKey>())) {
    seen.emplace(state, request);
  }
  // Left empty for a key without a document filter, so a null pointer is passed and only `allowed`
  // decides. Both optionals are declared out here to outlive the recent_events call.
  std::optional<analytics::AnalyticsState::EntryFilter> visible;
  if (seen) visible.emplace(*seen);
  const auto events = state.analytics->recent_events(**user_id, **name, **n, allowed,
                                                     visible ? &*visible : nullptr);
  common::JsonWriter w(common::JsonStyle::Compact, 32 + 160 * events.size());
  w.begin_object();
  w.key("events");
  w.begin_array();
  for (const auto& e : events) write_event(w, e);
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

Response analytics_status_handler(CollectionsState& state, Request&) {
  // Taken in one call, so the answer is written from a single status value rather than from
  // separate reads.
  const analytics::AnalyticsStatus s = state.analytics->status();
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("doc_counter_events", s.doc_counter_events);
  w.member_u64("doc_log_events", s.doc_log_events);
  w.member_u64("log_prefix_queries", s.log_prefix_queries);
  w.member_u64("nohits_prefix_queries", s.nohits_prefix_queries);
  w.member_u64("popular_prefix_queries", s.popular_prefix_queries);
  w.member_u64("query_counter_events", s.query_counter_events);
  w.member_u64("query_log_events", s.query_log_events);
  w.end_object();
  return Response::json(w.take());
}

}  // namespace halvex::server
