// analytics_rules.json.
#include "analytics/analytics_rules_file.hpp"

#include <vector>

#include "common/json_write.hpp"

namespace halvex::analytics {
namespace {

// The rules name collections and where their counts go: the file is kept private to the
// server's user like the other files an operator's key could reveal.
constexpr persistence::RegistryFileInfo kRulesFile{
    persistence::kAnalyticsRulesFile.file_name, persistence::kAnalyticsRulesFile.load_failed,
    persistence::kAnalyticsRulesFile.loaded, persistence::kAnalyticsRulesFile.persist_failed, true};

}  // namespace

std::string analytics_rules_file_text(std::span<const AnalyticsRule> rules) {
  common::JsonWriter w(common::JsonStyle::Pretty, 192 * (rules.size() + 1));
  w.begin_array();
  for (const AnalyticsRule& r : rules) write_analytics_rule(w, r, true);
  w.end_array();
  return w.take();
}

Status save_analytics_rules(const std::filesystem::path& data_dir,
                            std::span<const AnalyticsRule> rules) {
  return persistence::save_registry_file(data_dir, kRulesFile, analytics_rules_file_text(rules));
}

Result<persistence::RegistryLoad> load_analytics_rules(const std::filesystem::path& data_dir,
                                                       AnalyticsState& state) {
  std::vector<AnalyticsRule> staged;
  return persistence::load_registry_file(
      data_dir, kRulesFile,
      [&](common::JsonCursor& c) -> Status {
        AnalyticsRule rule;
        if (auto st = read_stored_analytics_rule(c, rule); !st) return st;
        staged.push_back(std::move(rule));
        return {};
      },
      [&] { state.load(std::move(staged)); });
}

}  // namespace halvex::analytics
