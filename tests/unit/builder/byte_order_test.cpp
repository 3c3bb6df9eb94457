// Byte-order sorting against std::sort, and the id map against the index's own derivation.
#include "builder/byte_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace halvex::builder {
namespace {

// Keys sharing long prefixes, duplicates, zero bytes, bytes above 0x7F and the empty key.
std::vector<std::string> tricky_keys(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string pieces[] = {"", "a", "ab", "abcdefgh", std::string("\0", 1), "\xC3\xA9", "z"};
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) {
    std::string k;
    for (int p = static_cast<int>(rng() % 4); p > 0; --p) k += pieces[rng() % std::size(pieces)];
    keys.push_back(std::move(k));
  }
  return keys;
}

TEST(ByteOrder, MatchesAStableSortByBytes) {
  for (const std::size_t n : {0u, 1u, 50u, 9000u}) {  // 9000 takes the parallel path
    SCOPED_TRACE(n);
    const std::vector<std::string> keys = tricky_keys(n, static_cast<std::uint32_t>(n));
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<std::uint32_t> want(n);
    for (std::uint32_t i = 0; i < n; ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return views[a] < views[b]; });
    EXPECT_EQ(byte_order(views), want);
  }
}

TEST(ByteOrder, IdMapEqualsTheIndexDerivation) {
  for (const std::size_t n : {3u, 25u, 6000u}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> keys = tricky_keys(n, 7);
    const index::StringPool pool = index::StringPool::from(keys);
    // Two more documents than ids: they take the empty id.
    const auto docs = static_cast<std::uint32_t>(n + 2);
    EXPECT_EQ(build_id_map(pool, docs), index::IdMap::build(pool, docs));
  }
}

}  // namespace
}  // namespace halvex::builder
