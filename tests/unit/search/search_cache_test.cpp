// SearchCache: hits, expiry on a moved clock, the sweep, replacement, purge, clear, the byte
// bound, snapshots named by stamps, and the key.
#include "search/search_cache.hpp"

#include <gtest/gtest.h>

#include <set>

#include "index/index_bundle.hpp"

namespace halvex::search {
namespace {

using namespace std::chrono_literals;

// A text without spare capacity, as the search route stores them.
std::shared_ptr<const std::string> response(std::int64_t found, std::size_t pad = 0) {
  std::string text = "{\"found\":" + std::to_string(found) + "}" + std::string(pad, ' ');
  text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

// A key of its own for each number.
std::string key(std::uint64_t n) { return "k" + std::to_string(n); }

struct CacheTest : ::testing::Test {
  common::ManualClock clock;
  common::ScopedClockOverride override_{clock};
  SearchCache cache;
};

TEST_F(CacheTest, HitUntilExpiryThenMiss) {
  cache.insert(key(7), 60, response(3));
  clock.advance(60s);
  const auto hit = cache.lookup(key(7));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, R"({"found":3})");
  EXPECT_FALSE(cache.lookup(key(8)));
  clock.advance(1ns);
  EXPECT_FALSE(cache.lookup(key(7)));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry left on lookup
  EXPECT_EQ(cache.bytes(), 0u);
}

// An entry names its snapshots by their stamps and holds nothing of them: the snapshot an
// answer came from is freed while the answer stays cached, and a snapshot made later (at the
// same address or not) has another stamp, so it never finds that answer.
TEST_F(CacheTest, AnEntryKeepsNoSnapshotAlive) {
  auto bundle = std::make_shared<const index::IndexBundle>();
  const std::weak_ptr<const index::IndexBundle> watch = bundle;
  const SearchCacheKeyParts parts{"books", "q=a", bundle->stamp.value(), 0, 0};
  cache.insert(search_cache_key(parts), 60, response(1));
  bundle.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(cache.lookup(search_cache_key(parts)));

  std::set<std::uint64_t> stamps = {parts.bundle_stamp};
  for (int i = 0; i < 100; ++i) {
    const auto next = std::make_shared<const index::IndexBundle>();
    EXPECT_TRUE(stamps.insert(next->stamp.value()).second);
    // A copy (a writer's next bundle) is another snapshot.
    const index::IndexBundle copy = *next;
    EXPECT_TRUE(stamps.insert(copy.stamp.value()).second);
    SearchCacheKeyParts later = parts;
    later.bundle_stamp = next->stamp.value();
    EXPECT_FALSE(cache.lookup(search_cache_key(later)));
  }
}

// Expired entries leave on the next insert or lookup of any key once a sweep is due, not only
// on a lookup of their own key.
TEST_F(CacheTest, ExpiredEntriesLeaveOnOtherKeysInsertsAndLookups) {
  for (std::uint64_t k = 0; k < 10; ++k) cache.insert(key(k), 10, response(0, 1000));
  cache.insert(key(10), 60, response(10));
  clock.advance(11s);
  cache.insert(key(11), 60, response(11));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.bytes(), SearchCache::entry_bytes(key(10), *response(10)) +
                               SearchCache::entry_bytes(key(11), *response(11)));

  // Within a sweep interval of the last sweep, an insert leaves the entries as they are; the
  // first operation after it sweeps, a lookup of another key too.
  cache.insert(key(20), 0, response(20, 1000));
  clock.advance(1ns);
  cache.insert(key(21), 60, response(21));
  EXPECT_EQ(cache.size(), 4u);
  clock.advance(SearchCache::kSweepEvery);
  EXPECT_FALSE(cache.lookup(key(99)));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.lookup(key(21)));
  clock.advance(61s);
  EXPECT_FALSE(cache.lookup(key(99)));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(CacheTest, ZeroTtlExpiresAfterTheSameInstant) {
  cache.insert(key(1), 0, response(1));
  EXPECT_TRUE(cache.lookup(key(1)));
  clock.advance(1ns);
  EXPECT_FALSE(cache.lookup(key(1)));
}

TEST_F(CacheTest, HugeTtlSaturates) {
  cache.insert(key(1), std::numeric_limits<std::uint64_t>::max(), response(1));
  clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(cache.lookup(key(1)));
}

TEST_F(CacheTest, ReplaceAndClear) {
  cache.insert(key(1), 60, response(1));
  cache.insert(key(1), 60, response(2));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(*cache.lookup(key(1)), R"({"found":2})");
  cache.clear();
  EXPECT_FALSE(cache.lookup(key(1)));
  cache.clear();  // on an empty cache too
}

TEST_F(CacheTest, PurgeDropsExpiredFirstThenEverything) {
  for (std::uint64_t k = 0; k < 1000; ++k) cache.insert(key(k), 10, response(0));
  clock.advance(5s);
  for (std::uint64_t k = 1000; k < SearchCache::kPurgeAt; ++k) {
    cache.insert(key(k), 60, response(0));
  }
  ASSERT_EQ(cache.size(), SearchCache::kPurgeAt);
  clock.advance(6s);  // the first 1000 have expired
  cache.insert(key(5000), 60, response(0));
  EXPECT_EQ(cache.size(), SearchCache::kPurgeAt - 1000 + 1);
  EXPECT_TRUE(cache.lookup(key(1000)));
  EXPECT_FALSE(cache.lookup(key(0)));

  for (std::uint64_t k = 6000; cache.size() < SearchCache::kPurgeAt; ++k) {
    cache.insert(key(k), 60, response(0));
  }
  cache.insert(key(9999), 60, response(0));  // none expired: all go
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(key(9999)));
}

// The entries together stay within the byte bound, however few they are: an insert that
// would pass it drops the expired entries first, then everything; an entry larger than it is
// not kept.
TEST_F(CacheTest, TheEntriesHoldAtMostTheByteBound) {
  const auto text = [](std::int64_t found, std::size_t bytes) {
    return response(found, bytes - SearchCache::kEntryBytes - 16);
  };
  constexpr std::uint64_t kBound = 4000;
  constexpr std::size_t kQuarter = kBound / 4;
  SearchCache cache(kBound);
  for (std::uint64_t k = 0; k < 2; ++k) cache.insert(key(k), 10, text(0, kQuarter));
  clock.advance(500ms);  // no sweep due yet
  cache.insert(key(2), 60, text(2, kQuarter));
  cache.insert(key(3), 60, text(3, kQuarter - 100));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_LE(cache.bytes(), kBound);
  cache.insert(key(3), 60, text(3, kQuarter - 50));  // replaced, not added
  EXPECT_EQ(cache.size(), 4u);
  clock.advance(10s);  // the first two have expired
  cache.insert(key(4), 60, text(4, kQuarter));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup(key(0)));
  EXPECT_TRUE(cache.lookup(key(2)));
  cache.insert(key(5), 60, text(5, kQuarter));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_LE(cache.bytes(), kBound);
  cache.insert(key(6), 60, text(6, kQuarter));  // none expired: all go
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.lookup(key(6)));
  EXPECT_EQ(cache.bytes(), SearchCache::entry_bytes(key(6), *text(6, kQuarter)));

  cache.insert(key(7), 60, response(7, kBound));
  EXPECT_FALSE(cache.lookup(key(7)));
  EXPECT_TRUE(cache.lookup(key(6)));
  cache.clear();
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SearchCacheKey, CoversEveryPart) {
  const SearchCacheKeyParts base{"books", "q=a&b=1", 0x1000, 0x2000, 0};
  std::set<std::string> keys = {search_cache_key(base)};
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

// The key holds its parts whole, so that no two requests share an answer: parts that a
// separator or a fixed-width hash would run together give different keys, and an entry is
// found by its own parts only.
TEST_F(CacheTest, AnEntryIsFoundByItsOwnPartsOnly) {
  using P = SearchCacheKeyParts;
  const std::pair<P, P> pairs[] = {
      {{"ab", "c", 1, 2, 3}, {"a", "bc", 1, 2, 3}},
      {{"a\xFF", "b", 1, 2, 3},
       {"a",
        "\xFF"
        "b",
        1, 2, 3}},
      {{"a", "b\xFF", 1, 2, 3}, {"a", "b", 1, 2, 3}},
      {{"", "q=a", 1, 2, 3}, {"q=a", "", 1, 2, 3}},
      {{"a", "b", 1, 0, 0}, {"a", "b", 0, 1, 0}},
      {{"a", "b", 0, 0, 1}, {"a", "b", 0, 1, 0}},
      {{"a", std::string_view("b\0", 2), 1, 2, 3}, {"a", "b", 1, 2, 3}},
  };
  for (const auto& [one, other] : pairs) {
    const std::string label = std::string(one.collection) + "|" + std::string(one.query_string);
    cache.clear();
    cache.insert(search_cache_key(one), 60, response(1));
    EXPECT_NE(search_cache_key(one), search_cache_key(other)) << label;
    EXPECT_TRUE(cache.lookup(search_cache_key(one))) << label;
    EXPECT_FALSE(cache.lookup(search_cache_key(other))) << label;
    // The entry counts its key's bytes too.
    EXPECT_EQ(cache.bytes(), SearchCache::entry_bytes(search_cache_key(one), *response(1)));
  }
}

}  // namespace
}  // namespace halvex::search
