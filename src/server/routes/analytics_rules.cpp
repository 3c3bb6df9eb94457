// The /analytics/rules endpoints.
#include "server/routes/analytics_rules.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "analytics/analytics.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/analytics_events.hpp"
#include "server/routes/analytics_flush.hpp"

namespace halvex::server {
namespace {

using analytics::AnalyticsRule;

// Lists, reads, creates, replaces and deletes analytics rules, and binds the analytics routes to
// their handlers. A change is parsed and validated, then authorised against the collections of the
// new rule and of the rule it replaces, and only then given to the analytics state together with a
// callback that saves the resulting rule set. Reads are authorised by the stored rule's
// collections. rule_collections is also what the event handler uses to find a rule's source and
// destination.
Response rule_not_found(std::string_view name) {
  return ApiError(ApiError::NotFound, fmt::format("Analytics rule `{}` not found.", name))
      .into_response();
}

Response bad_request(std::string message) {
  return ApiError(ApiError::BadRequest, std::move(message)).into_response();
}

// Runs an already parsed JSON value through the same rule reader that takes a cursor; a failure
// carries the reader's message, which the callers answer as a 400.
Result<AnalyticsRule> rule_from_value(const boost::json::value& v) {
  AnalyticsRule rule;
  auto st = common::read_json_value(v, common::kValueInput, [&](common::JsonCursor& c) {
    return analytics::read_analytics_rule(c, rule);
  });
  if (!st) return fail(st.error());
  return rule;
}

// The collections a change touches: the rule's collection and destination, and the
// collection of the rule it replaces.
void touched_collections(const AnalyticsRule& rule, const std::optional<AnalyticsRule>& stored,
                         std::vector<std::string>& out) {
  // The rule's own collection must stay first, as the event handler takes the front of this list
  // for the source. Duplicates are kept.
  out.push_back(rule.collection);
  if (rule.params && rule.params->destination_collection) {
    out.push_back(*rule.params->destination_collection);
  }
  // Replacing a rule also takes it away from its old collections. Moving a rule from `a` to `b`
  // lists `b` and `a`, so a key with access to `b` alone cannot do it.
  if (stored) {
    out.push_back(stored->collection);
    if (stored->params && stored->params->destination_collection) {
      out.push_back(*stored->params->destination_collection);
    }
  }
}

}  // namespace

// Never empty: the source comes first, then the destination if there is one.
std::vector<std::string> rule_collections(const AnalyticsRule& rule) {
  std::vector<std::string> out;
  touched_collections(rule, std::nullopt, out);
  return out;
}

namespace {

// Empty means allowed. The resolved names are dropped, as the rule handlers need only the verdict.
std::optional<Response> refused_collections(const CollectionsState& state, const Request& request,
                                            const std::vector<std::string>& names) {
  auto checked = authorize_request_collections(state, request, names);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

// Without a data directory this succeeds without writing, and the rules live in memory only.
Status persist(const CollectionsState& state, const std::vector<AnalyticsRule>& next) {
  if (!state.data_dir) return {};
  return analytics::save_analytics_rules(*state.data_dir, next);
}

Response persist_failure(const Error& error) {
  return ApiError(ApiError::Internal, error.message).into_response();
}

}  // namespace

Response list_analytics_rules_handler(CollectionsState& state, Request& request) {
  const auto rules = state.analytics->list_rules_sorted();
  common::JsonWriter w(common::JsonStyle::Compact, 64 + 160 * rules.size());
  w.begin_object();
  w.key("rules");
  w.begin_array();
  for (const AnalyticsRule& r : rules) {
    // A rule the key may not touch is skipped silently, so the list shows no sign of it.
    if (refused_collections(state, request, rule_collections(r))) continue;
    w.value(boost::json::value(analytics::analytics_rule_to_value(r)));
  }
  w.end_array();
  w.end_object();
  return Response::json(w.take());
}

// The rule has to be found before access can be checked, because its collections are what the
// check is about; an unknown name is therefore a 404 for any key that gets here.
Response get_analytics_rule_handler(CollectionsState& state, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto rule = state.analytics->get_rule(*name);
  if (!rule) return rule_not_found(*name);
  if (auto refused = refused_collections(state, request, rule_collections(*rule))) return *refused;
  return Response::json(analytics::analytics_rule_json(*rule));
}

// Takes one rule or an array of them, and refuses the whole request if one rule fails: everything
// is parsed, validated and authorised before the single upsert.
Response create_analytics_rule_handler(CollectionsState& state, Request& request) {
  auto body = json_value_body(request);
  if (!body) return body.error();
  std::vector<AnalyticsRule> rules;
  if (const auto* list = body->if_array()) {
    rules.reserve(list->size());
    for (const boost::json::value& element : *list) {
      auto rule = rule_from_value(element);
      if (!rule) return bad_request(rule.error().message);
      rules.push_back(std::move(*rule));
    }
  } else {
    auto rule = rule_from_value(*body);
    if (!rule) return bad_request(rule.error().message);
    rules.push_back(std::move(*rule));
  }
  // Starts only once every element has parsed. If the first rule is invalid and the second
  // malformed, the answer is about the second.
  for (const AnalyticsRule& r : rules) {
    if (auto message = analytics::validate_analytics_rule(r)) return bad_request(*message);
  }
  std::vector<std::string> touched;
  for (const AnalyticsRule& r : rules) {
    // The stored rule of the same name is looked up for each new one, so overwriting through POST
    // needs the same access as PUT.
    touched_collections(r, state.analytics->get_rule(r.name), touched);
  }
  // Only an empty array leaves this list empty; it has nothing to authorise and goes on to the
  // upsert with no rules.
  if (!touched.empty()) {
    if (auto refused = refused_collections(state, request, touched)) return *refused;
  }
  // The callback receives the next rule set to be saved, and its failure is answered as a 500.
  // `rules` is moved from here and must not be read afterwards.
  if (auto st = state.analytics->upsert_rules(
          std::move(rules), [&](const auto& next) { return persist(state, next); });
      !st) {
    return persist_failure(st.error());
  }
  // Echoes the body as it was sent, not the rules as they were read from it.
  return Response::json(common::write_json(*body));
}

Response put_analytics_rule_handler(CollectionsState& state, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto body = json_value_body(request);
  if (!body) return body.error();
  std::optional<AnalyticsRule> stored;
  // The path's name overrides a name in the body. A body that is not an object skips the merge and
  // goes to the reader as it is.
  if (auto* obj = body->if_object()) {
    (*obj)["name"] = *name;
    stored = state.analytics->get_rule(*name);
    if (stored) {
      // Members the body lacks come whole from the stored rule.
      for (const auto& member : analytics::analytics_rule_to_value(*stored)) {
        // Fills in top-level members only. A body with its own `params` replaces the stored
        // `params` entirely, and a member sent as null counts as present.
        if (!obj->contains(member.key())) (*obj)[member.key()] = member.value();
      }
    }
  }
  auto rule = rule_from_value(*body);
  if (!rule) return bad_request(rule.error().message);
  if (auto message = analytics::validate_analytics_rule(*rule)) return bad_request(*message);
  // The first lookup may have found nothing or not have run, so a rule stored under the final name
  // is still brought into the access check.
  if (!stored) stored = state.analytics->get_rule(rule->name);
  std::vector<std::string> touched;
  touched_collections(*rule, stored, touched);
  if (auto refused = refused_collections(state, request, touched)) return *refused;
  // Rendered before the rule is moved into the upsert, which leaves nothing to render.
  std::string answer = analytics::analytics_rule_json(*rule);
  std::vector<AnalyticsRule> one;
  one.push_back(std::move(*rule));
  if (auto st = state.analytics->upsert_rules(
          std::move(one), [&](const auto& next) { return persist(state, next); });
      !st) {
    return persist_failure(st.error());
  }
  return Response::json(std::move(answer));
}

Response delete_analytics_rule_handler(CollectionsState& state, Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  auto stored = state.analytics->get_rule(*name);
  if (!stored) return rule_not_found(*name);
  if (auto refused = refused_collections(state, request, rule_collections(*stored))) {
    return *refused;
  }
  // Two outcomes besides success: an error means the save failed, while false means the rule was
  // no longer there, for instance because another request deleted it after the lookup above.
  auto removed =
      state.analytics->remove_rule(*name, [&](const auto& next) { return persist(state, next); });
  if (!removed) return persist_failure(removed.error());
  if (!*removed) return rule_not_found(*name);
  common::JsonWriter w;
  w.begin_object();
  w.member_string("name", *name);
  w.end_object();
  return Response::json(w.take());
}

void install_analytics_routes(Router& router, std::shared_ptr<CollectionsState> state) {
  using Fn = Response (*)(CollectionsState&, Request&);
  // Each returned handler holds its own copy of the shared pointer, so the state lives at least as
  // long as the routes that use it.
  auto bind = [&](Fn fn) -> Handler {
    return [state, fn](AppState&, Request& request) { return fn(*state, request); };
  };
  router.set_handler("GET", "/analytics/rules", bind(list_analytics_rules_handler));
  router.set_handler("POST", "/analytics/rules", bind(create_analytics_rule_handler));
  router.set_handler("GET", "/analytics/rules/{name}", bind(get_analytics_rule_handler));
  router.set_handler("PUT", "/analytics/rules/{name}", bind(put_analytics_rule_handler));
  router.set_handler("DELETE", "/analytics/rules/{name}", bind(delete_analytics_rule_handler));
  router.set_handler("POST", "/analytics/events", bind(post_analytics_event_handler));
  router.set_handler("GET", "/analytics/events", bind(get_analytics_events_handler));
  router.set_handler("GET", "/analytics/status", bind(analytics_status_handler));
  // Bound by hand because the flush needs the shared pointer itself: its job runs on the request
  // pool and keeps its own copy.
  router.set_handler("POST", "/analytics/flush", [state](AppState&, Request& request) {
    return analytics_flush_handler(state, request);
  });
}

}  // namespace halvex::server
