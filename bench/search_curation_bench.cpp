// apply_curation_rules against a 10 000-item set (9 900 exact queries, 90 "contains" rules,
// 10 "*" rules behind a tag): a query that hits an exact rule and one that hits none; one core.
//
//   build/release/bench/search_curation_bench --benchmark_repetitions=3
//   --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "schema/schema_def.hpp"
#include "search/curation_registry.hpp"
#include "search/curation_rules.hpp"

namespace {

using namespace halvex;
using namespace halvex::search;

// Measures how long curation rules take to apply to one query when the rule set is large. The
// fixture registers a single set of 10 000 items and a schema that refers to it by name; the
// benchmarks then apply the rules to a fresh request on each pass. The two rule benchmarks share
// one fixture through run, while the baseline keeps its own and passes a schema that names no set.
struct Fixture {
  CurationRegistry registry;
  schema::Schema schema;

  Fixture() {
    CurationSet set;
    set.name = "bench";
    for (int i = 0; i < 9900; ++i) {
      CurationItem item;
      item.id = "e" + std::to_string(i);
      item.rule.query = "query number " + std::to_string(i);
      item.excludes = std::vector<CurationExclude>{{"doc" + std::to_string(i)}};
      set.items.push_back(std::move(item));
    }
    for (int i = 0; i < 90; ++i) {
      CurationItem item;
      item.id = "c" + std::to_string(i);
      item.rule.query = "zzq" + std::to_string(i) + " word";
      item.rule.match = "contains";
      set.items.push_back(std::move(item));
    }
    for (int i = 0; i < 10; ++i) {
      CurationItem item;
      item.id = "s" + std::to_string(i);
      item.rule.query = "*";
      // The benchmark requests set nothing but q, so they never carry this tag.
      item.rule.tags = std::vector<std::string>{"never"};
      set.items.push_back(std::move(item));
    }
    (void)registry.upsert_set(std::move(set), [](auto) -> Status { return {}; });
    // Must equal set.name above, since the name is the only link between the schema and the
    // registered set.
    schema.curation_sets = std::vector<std::string>{"bench"};
  }
};

// The static fixture is built on the first call, before the timed loop. The request is made anew
// inside the loop so that changes made by one pass cannot reach the next.
void run(benchmark::State& state, const char* q) {
  static Fixture f;
  for (auto _ : state) {
    SearchRequest r;
    r.q = q;
    auto meta = apply_curation_rules(f.registry, f.schema, r, true, {});
    benchmark::DoNotOptimize(meta);
    benchmark::DoNotOptimize(r);
  }
}

// Differs from the stored "query number 4242" only in its capitals, so the hit relies on matching
// that ignores case.
void BM_ExactRuleHit(benchmark::State& state) { run(state, "Query Number 4242"); }
void BM_NoRuleHit(benchmark::State& state) { run(state, "debian kernel headers"); }
void BM_NoCuration(benchmark::State& state) {
  static Fixture f;
  schema::Schema none;
  for (auto _ : state) {
    SearchRequest r;
    r.q = "debian kernel headers";
    benchmark::DoNotOptimize(apply_curation_rules(f.registry, none, r, true, {}));
  }
}

BENCHMARK(BM_ExactRuleHit);
BENCHMARK(BM_NoRuleHit);
BENCHMARK(BM_NoCuration);

}  // namespace

BENCHMARK_MAIN();
