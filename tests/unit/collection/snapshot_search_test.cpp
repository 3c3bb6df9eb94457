// Found counts of snapshot searches: the overlay's shadow, and writers, compactions and segment
// merges running beside the searches.
#include "collection/snapshot_search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/compaction_passes.hpp"
#include "collection/segment_packing.hpp"
#include "collection_fixture.hpp"

namespace halvex::collection {
namespace {

std::shared_ptr<const schema::Schema> catalogue_schema() {
  schema::Schema s;
  s.name = "catalogue";
  schema::FieldDef title;
  title.name = "title";
  title.type = schema::FieldType::String;
  schema::FieldDef cat;
  cat.name = "cat";
  cat.type = schema::FieldType::String;
  cat.facet = true;
  s.fields = {title, cat};
  s.index_mode = schema::IndexMode::Realtime;
  return testing::prepared(std::move(s));
}

schema::TypedDocument item(std::string id, std::string title, std::string cat) {
  schema::TypedDocument d;
  d.id = std::move(id);
  d.field_ids = {0, 1};
  d.values = {schema::FieldValue(std::move(title)), schema::FieldValue(std::move(cat))};
  return d;
}

// One word, no typos, no prefixes: the segment and the overlay match the same documents.
search::SearchRequest query(std::string q, std::optional<std::string> filter = std::nullopt) {
  search::SearchRequest r;
  r.q = std::move(q);
  r.query_by = {"title"};
  r.filter_by = std::move(filter);
  r.num_typos = 0;
  r.prefix = false;
  return r;
}

std::uint64_t found(const Collection& c, const search::SearchRequest& r) {
  auto res = search_snapshot(c.snapshot(), *c.schema(), r, true);
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
  return res ? res->found : UINT64_MAX;
}

// The overlay replacing, deleting and adding documents of one category changes no count of
// another, before and after the overlay is folded.
TEST(SnapshotSearch, OverlayChangesCountOnlyWhereTheyMatch) {
  Collection c(catalogue_schema(), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(c.overlay_upsert(item(fmt::format("a{}", i), "apple pie", "a")));
    ASSERT_TRUE(c.overlay_upsert(item(fmt::format("b{}", i), "banana split", "b")));
  }
  c.compact_overlay();
  ASSERT_TRUE(c.overlay_upsert(item("b3", "banana bread", "b")));  // replaced, same category
  c.overlay_delete("b4");
  c.overlay_delete("never");
  ASSERT_TRUE(c.overlay_upsert(item("n1", "banana cake", "b")));   // new
  ASSERT_TRUE(c.overlay_upsert(item("a0", "banana apple", "b")));  // moved from a to b
  struct Case {
    search::SearchRequest request;
    std::uint64_t found;
    std::uint64_t out_of;
  };
  const std::vector<Case> cases = {
      {query("*", "cat:=a"), 9, 20},
      {query("*", "cat:=b"), 11, 20},
      {query("*"), 20, 20},
      {query("apple"), 10, 20},
      {query("banana"), 11, 20},
      {query("pie"), 9, 20},
      {query("apple", "cat:=a"), 9, 20},
      {query("bread"), 1, 20},
      {query("split", "cat:=b"), 8, 20},
  };
  for (int folded = 0; folded < 2; ++folded) {
    for (const auto& k : cases) {
      SCOPED_TRACE(fmt::format("q={} filter={} folded={}", k.request.q,
                               k.request.filter_by.value_or(""), folded));
      auto r = search_snapshot(c.snapshot(), *c.schema(), k.request, true);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->found, k.found);
      EXPECT_EQ(r->out_of, k.out_of);
      EXPECT_LE(r->hits.size(), k.found);
    }
    c.compact_overlay();
  }
}

// A page is filled from documents the overlay leaves alone: no hole where a replaced
// bundle document would have been.
TEST(SnapshotSearch, PageHasNoHoleForShadowedHits) {
  Collection c(catalogue_schema(), std::nullopt);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c.overlay_upsert(item(fmt::format("a{}", i), "apple", "a")));
  }
  c.compact_overlay();
  ASSERT_TRUE(c.overlay_upsert(item("a1", "pear", "a")));
  auto r = query("apple");
  r.per_page = 3;
  auto res = search_snapshot(c.snapshot(), *c.schema(), r, true);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->found, 5u);
  EXPECT_EQ(res->hits.size(), 3u);
}

// Writers upsert and delete their own documents while a compactor folds the overlay, packs
// and merges segments, and searchers check every count against the writers' histories; at
// the end every count equals the test's own model.
class ConcurrentCounts : public ::testing::Test {
 protected:
  static constexpr int kSteady = 300;  // category "steady", word "steady": never written
  static constexpr int kQuiet = 200;   // category "still", word "quiet": never written
  static constexpr int kWriters = 4;
  static constexpr int kIdsPerWriter = 60;
  static constexpr int kInitialPerWriter = 40;
  static constexpr int kOpsPerWriter = 300;
  static constexpr int kOpsPerRound = 25;  // a writer waits for a compaction round this often
  static constexpr int kSearchers = 3;
  static constexpr int kMinSearches = 150;  // per searcher, at least

  static constexpr const char* kWords[kWriters] = {"alpha", "bravo", "charlie", "delta"};

  struct Writer {
    std::vector<bool> live = std::vector<bool>(kIdsPerWriter, false);
    int count = 0;
    // count after each operation, written before the operation is applied; -1: not yet.
    std::vector<std::atomic<int>> history = std::vector<std::atomic<int>>(kOpsPerWriter + 1);
    std::atomic<int> done{0};  // operations applied
  };

  static std::uint64_t seed() {
    if (const char* s = std::getenv("HALVEX_TEST_SEED")) return std::strtoull(s, nullptr, 10);
    return 20261214;
  }

  static std::string writer_id(int w, int j) { return fmt::format("w{}-{}", w, j); }
  static schema::TypedDocument writer_doc(int w, int j, bool red) {
    return item(writer_id(w, j), fmt::format("{} {}", kWords[w], red ? "red" : "blue"),
                fmt::format("w{}", w));
  }

  // Range of writer `w`'s count over the operations [from, to] (to past the end is ignored).
  std::pair<int, int> range_of(int w, int from, int to) const {
    int lo = INT32_MAX;
    int hi = INT32_MIN;
    for (int i = from; i <= to && i <= kOpsPerWriter; ++i) {
      const int v = writers_[w].history[i].load();
      if (v < 0) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    return {lo, hi};
  }

  void fail(std::string message) {
    std::lock_guard lock(failures_mutex_);
    if (failures_.size() < 20) failures_.push_back(std::move(message));
    ++failure_count_;
  }

  void write(int w, std::uint64_t writer_seed) {
    std::mt19937_64 rng(writer_seed);
    Writer& me = writers_[w];
    for (int op = 1; op <= kOpsPerWriter; ++op) {
      if (op % kOpsPerRound == 0) {
        // Waits for one more compaction round: folds and merges happen between the writes
        // however the threads are scheduled.
        const int seen = rounds_.load();
        while (rounds_.load() == seen) std::this_thread::yield();
      }
      const int j = static_cast<int>(rng() % kIdsPerWriter);
      const int kind = static_cast<int>(rng() % 4);
      const bool remove = kind == 0 || (kind == 1 && me.live[j]);
      const int next = me.count + (remove ? (me.live[j] ? -1 : 0) : (me.live[j] ? 0 : 1));
      me.history[op].store(next);
      if (remove) {
        collection_->overlay_delete(writer_id(w, j));
      } else {
        EXPECT_TRUE(collection_->overlay_upsert(writer_doc(w, j, rng() % 2 == 0)));
      }
      me.live[j] = !remove;
      me.count = next;
      me.done.store(op);
    }
  }

  void compact() {
    while (writers_running_.load() > 0) {
      collection_->compact_overlay();
      if (rounds_.load() % 3 == 2) pack_segments(*collection_, UINT64_MAX);
      if (collection_->current_bundle()->segments.size() >= kMinSegmentsToCompact) {
        if (compact_segments(std::nullopt, collection_, StorageHooks{})) ++segment_merges_;
      }
      rounds_.fetch_add(1);
      std::this_thread::yield();
    }
  }

  void search(std::uint64_t searcher_seed) {
    std::mt19937_64 rng(searcher_seed);
    for (int n = 0; n < kMinSearches || writers_running_.load() > 0; ++n) {
      const int kind = static_cast<int>(rng() % 7);
      const int w = static_cast<int>(rng() % kWriters);
      search::SearchRequest r;
      std::string what;
      switch (kind) {
        case 0:
          r = query("*", "cat:=steady");
          break;
        case 1:
          r = query("steady");
          break;
        case 2:
          r = query("quiet", "cat:=still");
          break;
        case 3:
          r = query("*", fmt::format("cat:=w{}", w));
          break;
        case 4:
          r = query(kWords[w]);
          break;
        case 5:
          r = query(kWords[w], fmt::format("cat:=w{}", w));
          break;
        default:
          r = query("*");
          break;
      }
      int before[kWriters];
      for (int k = 0; k < kWriters; ++k) before[k] = writers_[k].done.load();
      auto res = search_snapshot(collection_->snapshot(), *collection_->schema(), r, true);
      int after[kWriters];
      for (int k = 0; k < kWriters; ++k) after[k] = writers_[k].done.load();
      const std::string label = fmt::format("q={} filter_by={}", r.q, r.filter_by.value_or(""));
      if (!res) {
        fail(label + ": " + res.error().message);
        continue;
      }
      // A search sees some state between the operations it overlaps: one past the last
      // operation seen done may already be applied.
      std::int64_t lo = 0;
      std::int64_t hi = 0;
      if (kind <= 1) {
        lo = hi = kSteady;
      } else if (kind == 2) {
        lo = hi = kQuiet;
      } else if (kind <= 5) {
        std::tie(lo, hi) = range_of(w, before[w], after[w] + 1);
      } else {
        lo = hi = kSteady + kQuiet;
        for (int k = 0; k < kWriters; ++k) {
          auto [l, h] = range_of(k, before[k], after[k] + 1);
          lo += l;
          hi += h;
        }
      }
      searches_.fetch_add(1);
      const auto got = static_cast<std::int64_t>(res->found);
      if (got < lo || got > hi) {
        fail(fmt::format("{}: found {} outside [{}, {}]", label, got, lo, hi));
      }
    }
  }

  // Every count equals the model once the writers are done.
  void expect_exact_counts(std::string_view when) {
    SCOPED_TRACE(std::string(when));
    int total = kSteady + kQuiet;
    EXPECT_EQ(found(*collection_, query("*", "cat:=steady")), std::uint64_t{kSteady});
    EXPECT_EQ(found(*collection_, query("steady")), std::uint64_t{kSteady});
    EXPECT_EQ(found(*collection_, query("quiet", "cat:=still")), std::uint64_t{kQuiet});
    for (int w = 0; w < kWriters; ++w) {
      const auto n = static_cast<std::uint64_t>(writers_[w].count);
      total += writers_[w].count;
      EXPECT_EQ(found(*collection_, query("*", fmt::format("cat:=w{}", w))), n) << "writer " << w;
      EXPECT_EQ(found(*collection_, query(kWords[w])), n) << "writer " << w;
    }
    EXPECT_EQ(found(*collection_, query("*")), static_cast<std::uint64_t>(total));
    EXPECT_EQ(collection_->num_documents(), static_cast<std::uint32_t>(total));
  }

  std::shared_ptr<Collection> collection_ =
      std::make_shared<Collection>(catalogue_schema(), std::nullopt);
  Writer writers_[kWriters];
  std::atomic<int> writers_running_{kWriters};
  std::atomic<int> rounds_{0};  // compaction rounds done
  int segment_merges_ = 0;
  std::atomic<int> searches_{0};
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
  int failure_count_ = 0;
};

TEST_F(ConcurrentCounts, SearchesCountExactlyWhileWritersAndCompactionsRun) {
  const std::uint64_t s = seed();
  std::cout << "[ seed     ] " << s << " (HALVEX_TEST_SEED to repeat)" << std::endl;
  RecordProperty("seed", std::to_string(s));
  SCOPED_TRACE(fmt::format("seed {}", s));

  for (int i = 0; i < kSteady; ++i) {
    ASSERT_TRUE(collection_->overlay_upsert(item(fmt::format("s{}", i), "steady river", "steady")));
  }
  for (int i = 0; i < kQuiet; ++i) {
    ASSERT_TRUE(collection_->overlay_upsert(item(fmt::format("q{}", i), "quiet lake", "still")));
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int j = 0; j < kInitialPerWriter; ++j) {
      ASSERT_TRUE(collection_->overlay_upsert(writer_doc(w, j, true)));
      writers_[w].live[j] = true;
    }
    writers_[w].count = kInitialPerWriter;
    writers_[w].history[0].store(kInitialPerWriter);
    for (int op = 1; op <= kOpsPerWriter; ++op) writers_[w].history[op].store(-1);
  }
  collection_->compact_overlay();

  std::vector<std::thread> threads;
  threads.emplace_back([&] { compact(); });
  for (int k = 0; k < kSearchers; ++k) {
    threads.emplace_back([&, k] { search(s * 31 + 1000 + k); });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      write(w, s * 31 + w);
      writers_running_.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  std::cout << "[ run      ] " << rounds_.load() << " compaction rounds, " << segment_merges_
            << " segment merges, " << searches_.load() << " searches" << std::endl;
  for (const auto& f : failures_) ADD_FAILURE() << f;
  EXPECT_EQ(failure_count_, 0);

  expect_exact_counts("overlay after the run");
  collection_->compact_overlay();
  expect_exact_counts("folded");
  // Bundle documents of every writer replaced, one deleted, one never held: the overlay's
  // shadow covers documents outside every other category.
  for (int w = 0; w < kWriters; ++w) {
    int first = -1;
    int second = -1;
    for (int j = 0; j < kIdsPerWriter; ++j) {
      if (!writers_[w].live[j]) continue;
      (first < 0 ? first : second) = j;
      if (second >= 0) break;
    }
    ASSERT_GE(second, 0);
    ASSERT_TRUE(collection_->overlay_upsert(writer_doc(w, first, false)));
    collection_->overlay_delete(writer_id(w, second));
    collection_->overlay_delete(fmt::format("gone{}", w));
    writers_[w].live[second] = false;
    --writers_[w].count;
  }
  expect_exact_counts("bundle documents replaced and deleted");
  collection_->compact_overlay();
  expect_exact_counts("folded again");
}

}  // namespace
}  // namespace halvex::collection
