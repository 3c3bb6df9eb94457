// Rule reading (object and array forms, refusals), the check, and the two written layouts.
#include "analytics/analytics_rule.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "analytics/analytics_rules_file.hpp"
#include "common/json_write.hpp"
#include "common/record_reader.hpp"

namespace halvex::analytics {
namespace {

// Checks how analytics rules are read, validated and written. Two helpers feed the same
// read_analytics_rule through a JsonCursor, one over raw text and one over a parsed JSON value,
// and the reading tests run each case through both so that the two inputs cannot drift apart. The
// remaining tests build rules directly and compare the validator's messages and the written
// layouts exactly.
Result<AnalyticsRule> read_text(std::string_view text) {
  AnalyticsRule rule;
  auto st = common::read_json_text(
      text, common::kFileText, [&](common::JsonCursor& c) { return read_analytics_rule(c, rule); });
  if (!st) return fail(st.error());
  return rule;
}

// Parses the whole text first, so a syntax error returns before the rule reader runs. The cursor
// then walks the parsed value with the kValueInput setting instead of kFileText.
Result<AnalyticsRule> read_value(std::string_view text) {
  auto v = common::parse_json(text);
  if (!v) return fail(v.error());
  AnalyticsRule rule;
  auto st = common::read_json_value(
      *v, common::kValueInput, [&](common::JsonCursor& c) { return read_analytics_rule(c, rule); });
  if (!st) return fail(st.error());
  return rule;
}

// Reads each input with both readers and compares the exact output string, so member order counts
// as well as content. Members come out in one fixed order whatever order they were given in.
TEST(AnalyticsRuleRead, WritesBackInTheRuleLayout) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Unknown members (x, other) are dropped, and a null params or rule_tag is left out, while an
  // empty params object is kept. In the array form position names the member: the fifth slot is
  // rule_tag and the sixth params, where "f" in the second slot is counter_field and 2 in the
  // seventh is weight.
  const Case cases[] = {
      {R"({"event_type":"e","collection":"c","type":"log","name":"n"})",
       R"({"name":"n","type":"log","collection":"c","event_type":"e"})"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{},"x":1})",
       R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{}})"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","params":null,"rule_tag":null})",
       R"({"name":"n","type":"t","collection":"c","event_type":"e"})"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","rule_tag":"r","params":
          {"weight":-1,"meta_fields":["a"],"expand_query":false,"capture_search_requests":true,
           "limit":7,"counter_field":"f","destination_collection":"d","other":[]}})",
       R"({"name":"n","type":"t","collection":"c","event_type":"e","rule_tag":"r","params":{"destination_collection":"d","counter_field":"f","limit":7,"capture_search_requests":true,"expand_query":false,"meta_fields":["a"],"weight":-1}})"},
      {R"(["n","t","c","e",null,[null,"f",null,null,null,null,2]])",
       R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{"counter_field":"f","weight":2}})"},
  };
  for (const Case& c : cases) {
    // Both helpers have the same signature, which lets the braced list deduce one function pointer
    // type.
    for (auto reader : {read_text, read_value}) {
      auto rule = reader(c.in);
      // The assertion leaves the test on a failed read, so the dereference below has a rule to
      // work on.
      ASSERT_TRUE(rule) << c.in << ": " << rule.error().message;
      EXPECT_EQ(analytics_rule_json(*rule), c.out) << c.in;
    }
  }
}

// Both readers must refuse each input with a message that starts as given; the rest of the message
// is not compared.
TEST(AnalyticsRuleRead, RefusesWithTheReadersMessages) {
  struct Case {
    const char* in;
    const char* message;  // a prefix
  };
  // An array must have its full length, even where the slots left off could have held null: four
  // elements are refused though rule_tag and params are optional in an object. The sign matters
  // for limit, which refuses -1, whereas weight accepts -1 in the test above.
  const Case cases[] = {
      {R"({"name":"n","type":"t","collection":"c"})", "missing field `event_type`"},
      {R"({"type":"t","collection":"c","event_type":"e"})", "missing field `name`"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{"limit":-1}})",
       "invalid value: integer `-1`"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{"limit":1.5}})",
       "invalid type: floating point `1.5`"},
      {R"({"name":"n","type":"t","collection":"c","event_type":"e","params":{"weight":1.5}})",
       "invalid type: floating point `1.5`"},
      {R"({"name":"n","type":5,"collection":"c","event_type":"e"})", "invalid type: integer `5`"},
      {R"(["n","t","c","e"])", "invalid length 4, expected struct AnalyticsRule with 6 elements"},
      {R"(["n","t","c","e",null,[null]])",
       "invalid length 1, expected struct AnalyticsRuleParams with 7 elements"},
  };
  for (const Case& c : cases) {
    for (auto reader : {read_text, read_value}) {
      auto rule = reader(c.in);
      ASSERT_FALSE(rule) << c.in;
      EXPECT_TRUE(rule.error().message.starts_with(c.message))
          << c.in << ": " << rule.error().message;
    }
  }
  // The text reader also refuses a member given twice.
  auto twice = read_text(R"({"name":"n","name":"m","type":"t","collection":"c","event_type":"e"})");
  // Only read_text is tried with the repeated name, since read_value has to parse the text into a
  // value before the rule reader sees it.
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("duplicate field `name`")) << twice.error().message;
}

// The validator returns nullopt for an acceptable rule and otherwise the full message, which names
// the rule and the parameter it needs.
TEST(AnalyticsRuleCheck, ByType) {
  auto rule = [](std::string type, std::optional<AnalyticsRuleParams> params) {
    return AnalyticsRule{.name = "r",
                         .type = std::move(type),
                         .collection = "c",
                         .event_type = "e",
                         .params = std::move(params)};
  };
  const AnalyticsRuleParams none{};
  // The empty strings are deliberate inputs: the check asks whether the parameter is present, not
  // whether it has content, so both of these satisfy their rule type.
  const AnalyticsRuleParams counter{.counter_field = ""};
  const AnalyticsRuleParams dest{.destination_collection = ""};
  EXPECT_EQ(validate_analytics_rule(rule("log", std::nullopt)), std::nullopt);
  EXPECT_EQ(validate_analytics_rule(rule("counter", counter)), std::nullopt);
  EXPECT_EQ(validate_analytics_rule(rule("counter", none)),
            "Rule `r`: `counter` rules need `params.counter_field`.");
  // Absent params and params without a counter_field give the same message.
  EXPECT_EQ(validate_analytics_rule(rule("counter", std::nullopt)),
            "Rule `r`: `counter` rules need `params.counter_field`.");
  EXPECT_EQ(validate_analytics_rule(rule("popular_queries", dest)), std::nullopt);
  // Having some other parameter set does not help: counter_field cannot stand in for the
  // destination.
  EXPECT_EQ(validate_analytics_rule(rule("nohits_queries", counter)),
            "Rule `r`: `nohits_queries` rules need `params.destination_collection`.");
  // Type names are matched with case, so "Log" is unknown although "log" passes.
  EXPECT_EQ(validate_analytics_rule(rule("Log", std::nullopt)),
            "Rule `r`: unknown analytics rule type `Log`.");
}

// Covers the two written forms: the value form, whose keys come out in alphabetical order, and the
// rules file, which keeps the order name, type, collection, event_type, params.
TEST(AnalyticsRuleWrite, MapLayoutAndFileText) {
  AnalyticsRule r{.name = "n",
                  .type = "popular_queries",
                  .collection = "c",
                  .event_type = "e",
                  .rule_tag = "t",
                  .params = AnalyticsRuleParams{.destination_collection = "d", .limit = 3}};
  EXPECT_EQ(
      common::write_json(boost::json::value(analytics_rule_to_value(r))),
      R"({"collection":"c","event_type":"e","name":"n","params":{"destination_collection":"d","limit":3},"rule_tag":"t","type":"popular_queries"})");
  // An empty rule list still produces a valid JSON array.
  EXPECT_EQ(analytics_rules_file_text({}), "[]");
  AnalyticsRule log{.name = "l",
                    .type = "log",
                    .collection = "c",
                    .event_type = "e",
                    .params = AnalyticsRuleParams{}};
  // The file text is indented by two spaces per level and has no newline after the closing
  // bracket. The unset rule_tag is omitted, but the params object stays as {} because it is
  // present, only empty.
  EXPECT_EQ(analytics_rules_file_text(std::vector<AnalyticsRule>{log}),
            "[\n  {\n    \"name\": \"l\",\n    \"type\": \"log\",\n    \"collection\": \"c\",\n"
            "    \"event_type\": \"e\",\n    \"params\": {}\n  }\n]");
}

}  // namespace
}  // namespace halvex::analytics
