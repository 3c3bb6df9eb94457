// AnalyticsRule reading, checking and writing.
#include "analytics/analytics_rule.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

namespace halvex::analytics {
namespace {

// Turns analytics rules from JSON into structs and back, and decides whether a rule's type has the
// params it needs. Both readers go through one routine that walks a table of member names and
// switches on each member's position, so tables and switches have to change together. The two
// writers give the same members in a streamed and a generic form; only the streamed one can add
// the life. Checking is a separate step that neither reading nor writing performs.
const common::RecordShape& rule_shape() {
  static const common::RecordShape shape("AnalyticsRule", {{"name", true, true},
                                                           {"type", true, true},
                                                           {"collection", true, true},
                                                           {"event_type", true, true},
                                                           {"rule_tag", false, true},
                                                           {"params", false, true}});
  return shape;
}

// The stored form adds the rule's life.
const common::RecordShape& stored_rule_shape() {
  // The entries up to `params` repeat rule_shape in the same order because read_rule serves both
  // tables with one switch; `life` stands last, at index 6, and reaches its default branch.
  static const common::RecordShape shape("AnalyticsRule", {{"name", true, true},
                                                           {"type", true, true},
                                                           {"collection", true, true},
                                                           {"event_type", true, true},
                                                           {"rule_tag", false, true},
                                                           {"params", false, true},
                                                           {"life", false, false}});
  return shape;
}

// The position in this list is the index read_params switches on: `limit` is entry 2 and case 2. A
// member added in the middle shifts the cases after it.
const common::RecordShape& params_shape() {
  static const common::RecordShape shape("AnalyticsRuleParams",
                                         {{"destination_collection", false, true},
                                          {"counter_field", false, true},
                                          {"limit", false, true},
                                          {"capture_search_requests", false, true},
                                          {"expand_query", false, true},
                                          {"meta_fields", false, true},
                                          {"weight", false, true}});
  return shape;
}

// Null counts as success and leaves `out` empty. The members go into a local first and are moved
// out only after the whole record was read, so a failed read leaves `out` empty instead of half
// filled.
Status read_params(common::JsonCursor& c, std::optional<AnalyticsRuleParams>& out) {
  out.reset();
  if (c.take_null()) return {};
  AnalyticsRuleParams p;
  auto st = c.read_record(params_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_opt_string(p.destination_collection);
      case 1:
        return m.read_opt_string(p.counter_field);
      case 2:
        return m.read_opt_usize(p.limit);
      case 3:
        return m.read_opt_bool(p.capture_search_requests);
      case 4:
        return m.read_opt_bool(p.expand_query);
      case 5:
        return m.read_opt_string_list(p.meta_fields);
      default:
        return m.read_opt_i64(p.weight);
    }
  });
  if (!st) return st;
  out = std::move(p);
  return {};
}

// `out` is reset first, so nothing of an earlier rule survives, its life included. After a failure
// it may hold the members read so far; use it only when the status is good.
Status read_rule(common::JsonCursor& c, const common::RecordShape& shape, AnalyticsRule& out) {
  out = AnalyticsRule{};
  return c.read_record(shape, [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.name);
      case 1:
        return m.read_string(out.type);
      case 2:
        return m.read_string(out.collection);
      case 3:
        return m.read_string(out.event_type);
      case 4:
        return m.read_opt_string(out.rule_tag);
      case 5:
        return read_params(m, out.params);
      // Index 6 exists only in the stored table, so a rule read through rule_shape keeps the life
      // 0.
      default:
        return m.read_u64(out.life);
    }
  });
}

}  // namespace

bool AnalyticsRule::is_query_rule() const {
  return type == "popular_queries" || type == "nohits_queries";
}

// A rule whose params hold only `limit` still captures, as an absent flag reads as true. A false
// flag stops capture alone: AnalyticsState::count_query does not look at it.
bool AnalyticsRule::captures_searches() const {
  return is_query_rule() && (!params || params->capture_search_requests.value_or(true));
}

// Presence decides, not the value: an explicit 0 or -3 comes back as it stands.
std::int64_t AnalyticsRule::weight() const {
  return params && params->weight ? *params->weight : 1;
}

Status read_analytics_rule(common::JsonCursor& c, AnalyticsRule& out) {
  return read_rule(c, rule_shape(), out);
}

// Keeping the life from the file lets pending counts saved under it find their rule again after a
// restart.
Status read_stored_analytics_rule(common::JsonCursor& c, AnalyticsRule& out) {
  return read_rule(c, stored_rule_shape(), out);
}

// Asks only whether the needed member is present. A `counter` rule without params gets the
// message, a `log` rule passes with none.
std::optional<std::string> validate_analytics_rule(const AnalyticsRule& rule) {
  if (rule.type == "log") return std::nullopt;
  if (rule.type == "counter") {
    if (rule.params && rule.params->counter_field) return std::nullopt;
    return fmt::format("Rule `{}`: `counter` rules need `params.counter_field`.", rule.name);
  }
  if (rule.is_query_rule()) {
    if (rule.params && rule.params->destination_collection) return std::nullopt;
    return fmt::format("Rule `{}`: `{}` rules need `params.destination_collection`.", rule.name,
                       rule.type);
  }
  return fmt::format("Rule `{}`: unknown analytics rule type `{}`.", rule.name, rule.type);
}

void write_analytics_rule(common::JsonWriter& w, const AnalyticsRule& rule, bool with_life) {
  w.begin_object();
  w.member_string("name", rule.name);
  w.member_string("type", rule.type);
  w.member_string("collection", rule.collection);
  w.member_string("event_type", rule.event_type);
  if (rule.rule_tag) w.member_string("rule_tag", *rule.rule_tag);
  // Params that are present but hold nothing are still written, as `{}`, which keeps them distinct
  // from absent ones.
  if (rule.params) {
    const AnalyticsRuleParams& p = *rule.params;
    w.key("params");
    w.begin_object();
    if (p.destination_collection) {
      w.member_string("destination_collection", *p.destination_collection);
    }
    if (p.counter_field) w.member_string("counter_field", *p.counter_field);
    if (p.limit) w.member_u64("limit", *p.limit);
    if (p.capture_search_requests) {
      w.member_bool("capture_search_requests", *p.capture_search_requests);
    }
    if (p.expand_query) w.member_bool("expand_query", *p.expand_query);
    if (p.meta_fields) {
      w.key("meta_fields");
      w.begin_array();
      for (const std::string& f : *p.meta_fields) w.string(f);
      w.end_array();
    }
    if (p.weight) w.member_i64("weight", *p.weight);
    w.end_object();
  }
  // Reading gives 0 when the member is absent, so leaving a 0 out loses nothing.
  if (with_life && rule.life != 0) w.member_u64("life", rule.life);
  w.end_object();
}

std::string analytics_rule_json(const AnalyticsRule& rule) {
  common::JsonWriter w;
  write_analytics_rule(w, rule);
  return w.take();
}

// Has to name the same members as write_analytics_rule; the life is left out, as it is in
// analytics_rule_json.
boost::json::object analytics_rule_to_value(const AnalyticsRule& rule) {
  boost::json::object o;
  o["name"] = rule.name;
  o["type"] = rule.type;
  o["collection"] = rule.collection;
  o["event_type"] = rule.event_type;
  if (rule.rule_tag) o["rule_tag"] = *rule.rule_tag;
  if (rule.params) {
    const AnalyticsRuleParams& p = *rule.params;
    boost::json::object po;
    if (p.destination_collection) po["destination_collection"] = *p.destination_collection;
    if (p.counter_field) po["counter_field"] = *p.counter_field;
    if (p.limit) po["limit"] = *p.limit;
    if (p.capture_search_requests) po["capture_search_requests"] = *p.capture_search_requests;
    if (p.expand_query) po["expand_query"] = *p.expand_query;
    if (p.meta_fields) {
      boost::json::array a;
      for (const std::string& f : *p.meta_fields) a.emplace_back(f);
      po["meta_fields"] = std::move(a);
    }
    if (p.weight) po["weight"] = *p.weight;
    o["params"] = std::move(po);
  }
  return o;
}

}  // namespace halvex::analytics
