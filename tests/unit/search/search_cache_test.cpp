// SearchCache: hits, expiry on a moved clock, replacement, purge, clear, and the key.
#include "search/search_cache.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <set>

namespace halvex::search {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const boost::json::value> response(std::int64_t found) {
  return std::make_shared<const boost::json::value>(boost::json::object{{"found", found}});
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
  EXPECT_EQ(hit->at("found").as_int64(), 3);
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
  EXPECT_EQ(cache.lookup(1)->at("found").as_int64(), 2);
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
