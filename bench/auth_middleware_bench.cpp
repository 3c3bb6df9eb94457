// Cost of the authentication decision per request: bootstrap, stored and scoped keys, and
// a collection pattern, with many stored keys.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "auth/auth.hpp"

namespace {

using halvex::auth::AuthRequest;
using halvex::auth::KeyRegistry;
using halvex::auth::PersistedKey;

// Keeps one registry between calls and rebuilds it only when `stored` changes. run() fetches it
// before its timed loop, so generating 10 000 keys stays out of the measurement. The returned
// reference lasts only until a call with another count replaces the registry.
KeyRegistry& registry(std::size_t stored) {
  static std::size_t built = 0;
  static std::unique_ptr<KeyRegistry> reg;
  if (!reg || built != stored) {
    reg = std::make_unique<KeyRegistry>("bootstrap-key", std::filesystem::temp_directory_path());
    for (std::size_t i = 1; i <= stored; ++i) {
      PersistedKey k;
      k.id = i;
      k.value = *halvex::auth::generate_key_value();
      k.value_prefix = k.value.substr(0, 4);
      k.actions = {"documents:search"};
      k.collections = {"products", "logs_.*"};
      reg->insert(k);
    }
    PersistedKey parent;
    parent.id = stored + 1;
    // The value is fixed rather than generated because BM_ScopedKey builds the same string to
    // derive its key; the two must stay equal.
    parent.value = "PRNT" + std::string(60, 'x');
    parent.value_prefix = "PRNT";
    parent.actions = {"documents:search"};
    parent.collections = {"products"};
    reg->insert(parent);
    built = stored;
  }
  return *reg;
}

void run(benchmark::State& state, const std::string& key, std::string_view path) {
  KeyRegistry& reg = registry(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = halvex::auth::auth_middleware(reg, AuthRequest{"GET", path, &key, "", "127.0.0.1:1"});
    benchmark::DoNotOptimize(r);
  }
}

void BM_Bootstrap(benchmark::State& state) {
  run(state, "bootstrap-key", "/collections/products/documents/search");
}
void BM_StoredKey(benchmark::State& state) {
  std::string key = registry(static_cast<std::size_t>(state.range(0))).all_keys().front().value;
  run(state, key, "/collections/products/documents/search");
}
void BM_StoredKeyPattern(benchmark::State& state) {
  std::string key = registry(static_cast<std::size_t>(state.range(0))).all_keys().front().value;
  // Of the stored collection entries only the pattern logs_.* can cover logs_2024, whereas
  // products matches a literal entry.
  run(state, key, "/collections/logs_2024/documents/search");
}
void BM_ScopedKey(benchmark::State& state) {
  // Derived once ahead of the loop, so the timing covers checking the scoped key and not deriving
  // it.
  std::string key = halvex::auth::derive_scoped_key("PRNT" + std::string(60, 'x'),
                                                    R"({"filter_by":"a:1","limit_hits":10})");
  run(state, key, "/collections/products/documents/search");
}

BENCHMARK(BM_Bootstrap)->Arg(10);
// Two registry sizes show how the cost of a lookup changes with the number of stored keys.
BENCHMARK(BM_StoredKey)->Arg(10)->Arg(10000);
BENCHMARK(BM_StoredKeyPattern)->Arg(10);
BENCHMARK(BM_ScopedKey)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
