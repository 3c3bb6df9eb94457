// SearchCache: hits, expiry on a moved clock, replacement, purge, clear, and the key.
#include "search/search_cache.hpp"

#include <gtest/gtest.h>

#include <set>

namespace halvex::search {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> response(std::int64_t found, std::size_t pad = 0) {
  return std::make_shared<const std::string>("{\"found\":" + std::to_string(found) + "}" +
                                             std::string(pad, ' '));
}

struct CacheTest : ::testing::Test {
  common::ManualClock clock;
  common::ScopedClockOverride override_{clock};
  SearchCache cache;
};

TEST_F(CacheTest, HitUntilExpiryThenMiss) {
  auto snapshot = std::make_shared<int>(1);
  std::weak_ptr<int> watch = snapshot;
  cache.insert(7, 60, response(3), snapshot, nullptr);
  snapshot.reset();
  EXPECT_FALSE(watch.expired());  // the entry keeps its snapshot alive
  clock.advance(60s);
  const auto hit = cache.lookup(7);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, R"({"found":3})");
  EXPECT_FALSE(cache.lookup(8));
  clock.advance(1ns);
  EXPECT_FALSE(cache.lookup(7));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry left on lookup
  EXPECT_TRUE(watch.expired());
}

TEST_F(CacheTest, ZeroTtlExpiresAfterTheSameInstant) {
  cache.insert(1, 0, response(1), nullptr, nullptr);
  EXPECT_TRUE(cache.lookup(1));
  clock.advance(1ns);
  EXPECT_FALSE(cache.lookup(1));
}

TEST_F(CacheTest, HugeTtlSaturates) {
  cache.insert(1, std::numeric_limits<std::uint64_t>::max(), response(1), nullptr, nullptr);
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(cache.lookup(1));
}

TEST_F(CacheTest, ReplaceAndClear) {
  cache.insert(1, 60, response(1), nullptr, nullptr);
  cache.insert(1, 60, response(2), nullptr, nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.lookup(1), R"({"found":2})");
  cache.clear();
  EXPECT_FALSE(cache.lookup(1));
  cache.clear();  // on an empty cache too
}

TEST_F(CacheTest, PurgeDropsExpiredFirstThenEverything) {
  for (std::uint64_t k = 0; k < 1000; ++k) cache.insert(k, 10, response(0), nullptr, nullptr);
  clock.advance(5s);
  for (std::uint64_t k = 1000; k < SearchCache::kPurgeAt; ++k) {
    cache.insert(k, 60, response(0), nullptr, nullptr);
  }
  ASSERT_EQ(cache.size(), SearchCache::kPurgeAt);
  clock.advance(6s);  // the first 1000 have expired
  cache.insert(5000, 60, response(0), nullptr, nullptr);
  EXPECT_EQ(cache.size(), SearchCache::kPurgeAt - 1000 + 1);
  EXPECT_TRUE(cache.lookup(1000));
  EXPECT_FALSE(cache.lookup(0));

  for (std::uint64_t k = 6000; cache.size() < SearchCache::kPurgeAt; ++k) {
    cache.insert(k, 60, response(0), nullptr, nullptr);
  }
  cache.insert(9999, 60, response(0), nullptr, nullptr);  // none expired: all go
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(9999));
}

// The texts together stay within the byte bound, however few the entries: an insert that would
// pass it drops the expired entries first, then everything; a text larger than it is not kept.
TEST_F(CacheTest, TheStoredTextsHoldAtMostTheByteBound) {
  constexpr std::uint64_t kBound = 4000;
  constexpr std::size_t kQuarter = kBound / 4;
  SearchCache cache(kBound);
  for (std::uint64_t k = 0; k < 2; ++k)
    cache.insert(k, 10, response(0, kQuarter), nullptr, nullptr);
  clock.advance(5s);
  cache.insert(2, 60, response(2, kQuarter), nullptr, nullptr);
  cache.insert(3, 60, response(3, kQuarter - 100), nullptr, nullptr);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_LE(cache.bytes(), kBound);
  cache.insert(3, 60, response(3, kQuarter - 50), nullptr, nullptr);  // replaced, not added
  EXPECT_EQ(cache.size(), 4u);
  clock.advance(6s);  // the first two have expired
  cache.insert(4, 60, response(4, kQuarter), nullptr, nullptr);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup(0));
  EXPECT_TRUE(cache.lookup(2));
  cache.insert(5, 60, response(5, kQuarter), nullptr, nullptr);
  EXPECT_EQ(cache.size(), 4u);
  cache.insert(6, 60, response(6, kQuarter), nullptr, nullptr);  // none expired: all go
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(6));
  EXPECT_EQ(cache.bytes(), response(6, kQuarter)->size());

  cache.insert(7, 60, response(7, kBound), nullptr, nullptr);
  EXPECT_FALSE(cache.lookup(7));
  EXPECT_TRUE(cache.lookup(6));
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SearchCacheKey, CoversEveryPart) {
  const SearchCacheKeyParts base{"books", "q=a&b=1", 0x1000, 0x2000, 0};
  std::set<std::uint64_t> keys = {search_cache_key(base)};
  auto add = [&](SearchCacheKeyParts p) { return keys.insert(search_cache_key(p)).second; };
  EXPECT_TRUE(add({"books2", "q=a&b=1", 0x1000, 0x2000, 0}));
  EXPECT_TRUE(add({"books", "b=1&q=a", 0x1000, 0x2000, 0}));  // order matters
  EXPECT_TRUE(add({"books", "q=a&b=1", 0x1001, 0x2000, 0}));
  EXPECT_TRUE(add({"books", "q=a&b=1", 0x1000, 0x2001, 0}));
  EXPECT_TRUE(add({"books", "q=a&b=1", 0x1000, 0x2000, 1}));
  // The separators keep the collection and the query apart.
  EXPECT_NE(search_cache_key({"ab", "c", 1, 2, 0}), search_cache_key({"a", "bc", 1, 2, 0}));
  EXPECT_EQ(search_cache_key(base), search_cache_key(SearchCacheKeyParts(base)));
}

}  // namespace
}  // namespace halvex::search
