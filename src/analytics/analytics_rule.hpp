// AnalyticsRule: what one analytics rule captures and where its counts go, with its JSON
// reader, its two written layouts and its check.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::analytics {

struct AnalyticsRuleParams {
  std::optional<std::string> destination_collection = std::nullopt;
  std::optional<std::string> counter_field = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::optional<bool> capture_search_requests = std::nullopt;
  std::optional<bool> expand_query = std::nullopt;
  std::optional<std::vector<std::string>> meta_fields = std::nullopt;
  std::optional<std::int64_t> weight = std::nullopt;

  bool operator==(const AnalyticsRuleParams&) const = default;
};

struct AnalyticsRule {
  std::string name;
  std::string type;
  std::string collection;
  std::string event_type;
  std::optional<std::string> rule_tag = std::nullopt;
  std::optional<AnalyticsRuleParams> params = std::nullopt;
  // The life of the rule's name: set when a rule of the name is created, kept while it is
  // changed, new after a delete. The counts gathered for the rule belong to it. Only
  // analytics_rules.json holds it (0 for a rule saved before rules had lives).
  std::uint64_t life = 0;

  bool operator==(const AnalyticsRule&) const = default;

  // "popular_queries" or "nohits_queries".
  bool is_query_rule() const;
  // A query rule that counts searches: no params, or capture_search_requests absent or true.
  bool captures_searches() const;
  // The counter weight: params.weight, else 1.
  std::int64_t weight() const;
};

// Reads a rule in object form (members in any order, unknown ones ignored, a duplicate
// refused) or as an array of its six members; `params` likewise, or null.
Status read_analytics_rule(common::JsonCursor& c, AnalyticsRule& out);
// The same for a rule of analytics_rules.json, which may also hold its `life`.
Status read_stored_analytics_rule(common::JsonCursor& c, AnalyticsRule& out);

// Checks the type and the params it needs; the message when the rule is refused.
std::optional<std::string> validate_analytics_rule(const AnalyticsRule& rule);

// The rule layout: members in declared order, absent optional ones left out; `life` (not 0)
// last when `with_life` (analytics_rules.json only).
void write_analytics_rule(common::JsonWriter& w, const AnalyticsRule& rule, bool with_life = false);
std::string analytics_rule_json(const AnalyticsRule& rule);

// The map layout: the same members as a generic JSON object (written with sorted keys).
boost::json::object analytics_rule_to_value(const AnalyticsRule& rule);

}  // namespace halvex::analytics
