// Cost of the search path's analytics capture: no capturing rule (one atomic load), and a
// popular plus a nohits rule on the searched collection, from 1 to 8 threads over 2 000
// distinct query texts (the counts of a flush interval).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "analytics/analytics_state.hpp"

namespace {

using halvex::analytics::AnalyticsRule;
using halvex::analytics::AnalyticsRuleParams;
using halvex::analytics::AnalyticsState;

std::vector<std::string> queries() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) out.push_back("query " + std::to_string(i * 7919 % 100000));
  return out;
}

AnalyticsState& state(bool with_rules) {
  static AnalyticsState* none = new AnalyticsState();
  static AnalyticsState* rules = [] {
    auto* s = new AnalyticsState();
    std::vector<AnalyticsRule> r;
    for (const char* type : {"popular_queries", "nohits_queries"}) {
      r.push_back({.name = type,
                   .type = type,
                   .collection = "packages",
                   .event_type = "search",
                   .params = AnalyticsRuleParams{.destination_collection = "dest"}});
    }
    (void)s->upsert_rules(std::move(r),
                          [](const std::vector<AnalyticsRule>&) -> halvex::Status { return {}; });
    return s;
  }();
  return with_rules ? *rules : *none;
}

void BM_Capture(benchmark::State& st) {
  static const std::vector<std::string> qs = queries();
  AnalyticsState& s = state(st.range(0) != 0);
  std::size_t i = static_cast<std::size_t>(st.thread_index()) * 131;
  for (auto _ : st) {
    const std::string& q = qs[i++ % qs.size()];
    halvex::analytics::capture_search_query(s, "packages", q, i % 4 == 0 ? 0 : 10);
  }
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
