// Live collection: overlay snapshots, realtime writes, the live count and compaction.
#include "collection/collection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "collection_fixture.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::prepared;
using testing::title_schema;

// Tests the overlay on its own, then the collection around it. Each overlay change returns a new
// snapshot and leaves the old one as it was, which is checked by hand and then against
// OverlayModel over thousands of changes. The Collection tests write documents and deletes, fold
// them into the bundle with compact_overlay, and watch the live count. A RecordingSink shows what
// reaches the overlay store, where purge_overlay_store drops folded ids once a save has taken the
// bundle that holds them.
std::vector<std::string> ids_in_order(const Overlay& o) {
  std::vector<std::string> out;
  for (const auto& d : o.docs()) out.push_back(d->id);
  return out;
}

TEST(Overlay, ReupsertMovesTheDocumentToTheNewestPlace) {
  Overlay o = Overlay().apply_upsert(doc("a", "x")).apply_upsert(doc("b", "y"));
  Overlay p = o.apply_upsert(doc("a", "z"));
  EXPECT_EQ(p.doc_count(), 2u);
  // A rewrite goes to a new position at the end, so positions give the order of last writes, not
  // of first appearance.
  EXPECT_GT(p.position_of("a"), p.position_of("b"));
  EXPECT_EQ(ids_in_order(p), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(std::get<std::string>(p.get("a")->values[0].v), "z");
  EXPECT_EQ(std::get<std::string>(o.get("a")->values[0].v), "x");  // the old snapshot is untouched
}

TEST(Overlay, DeleteKeepsTheOrderOfTheOthers) {
  Overlay o = Overlay().apply_upsert(doc("a", "1")).apply_upsert(doc("b", "2")).apply_upsert(doc("c", "3"));
  Overlay d = o.apply_delete("a");
  EXPECT_EQ(d.doc_count(), 2u);
  EXPECT_EQ(d.get("a"), nullptr);
  EXPECT_TRUE(d.is_tombstoned("a"));
  ASSERT_NE(d.get("b"), nullptr);
  ASSERT_NE(d.get("c"), nullptr);
  EXPECT_EQ(ids_in_order(d), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ids_in_order(o), (std::vector<std::string>{"a", "b", "c"}));  // untouched
  Overlay e = d.apply_delete("b");
  EXPECT_EQ(ids_in_order(e), (std::vector<std::string>{"c"}));
  // Upserting a tombstoned id lifts the tombstone; deleting an unknown id only tombstones it.
  Overlay f = e.apply_upsert(doc("a", "again")).apply_delete("never");
  EXPECT_FALSE(f.is_tombstoned("a"));
  EXPECT_TRUE(f.is_tombstoned("never"));
  // The two documents are "c" and the new "a"; the delete of the unknown id adds a tombstone but
  // takes nothing from the count.
  EXPECT_EQ(f.doc_count(), 2u);
  EXPECT_EQ(f.tombstones(), (std::vector<std::string>{"b", "never"}));
}

// A plain model of the overlay: documents in the order of their last write, and tombstones.
struct OverlayModel {
  std::vector<std::pair<std::string, std::string>> docs;
  std::set<std::string> tombs;

  void erase(const std::string& id) {
    std::erase_if(docs, [&](const auto& d) { return d.first == id; });
  }
  void upsert(const std::string& id, const std::string& title) {
    // Erasing first makes a rewritten document land at the end, as in the overlay; assigning in
    // place would keep its old rank.
    erase(id);
    docs.emplace_back(id, title);
    tombs.erase(id);
  }
  void remove(const std::string& id) {
    erase(id);
    tombs.insert(id);
  }
};

// The overlay's documents in model order at ascending positions, each found by its id, the
// empty slots between them never more than the documents (or a chunk's worth).
void expect_model(const Overlay& o, const OverlayModel& model, const std::string& where) {
  ASSERT_EQ(o.doc_count(), model.docs.size()) << where;
  std::size_t i = 0;
  std::size_t filled = 0;
  // Walks slots, not documents: a null slot is skipped without using up a model entry. The bound
  // on i comes before the lookup, so an overlay with too many documents fails instead of reading
  // past the model.
  for (std::size_t pos = 0; pos < o.slot_count(); ++pos) {
    const DocPtr& d = o.doc_at(pos);
    if (!d) continue;
    ++filled;
    ASSERT_LT(i, model.docs.size()) << where;
    ASSERT_EQ(d->id, model.docs[i].first) << where << ", document " << i;
    EXPECT_EQ(std::get<std::string>(d->values[0].v), model.docs[i].second) << where;
    EXPECT_EQ(o.position_of(d->id), pos) << where;
    EXPECT_EQ(o.get(model.docs[i].first), d.get()) << where;
    ++i;
  }
  EXPECT_EQ(filled, model.docs.size()) << where;
  std::vector<std::string> walked;
  o.for_each_doc([&](std::size_t pos, const schema::TypedDocument& d) {
    EXPECT_EQ(o.doc_at(pos).get(), &d) << where;
    walked.push_back(d.id);
  });
  EXPECT_EQ(walked, ids_in_order(o)) << where;
  // With 100 documents, 100 empty slots pass and 101 fail. With 10 documents, 63 still pass, as
  // the ratio only counts from 64 empty slots on.
  const std::size_t empty = o.slot_count() - o.doc_count();
  EXPECT_TRUE(empty < 64 || empty <= o.doc_count()) << where << ": " << empty << " empty slots";
  EXPECT_EQ(o.tombstones(), std::vector<std::string>(model.tombs.begin(), model.tombs.end()))
      << where;
}

TEST(Overlay, ManyChangesAgreeWithAModel) {
  // Crosses chunk and bucket boundaries and closes up empty slots many times; checked against a
  // plain list, order included, after every write. Snapshots kept along the way stay as they
  // were.
  OverlayModel model;
  Overlay o;
  std::vector<std::pair<Overlay, OverlayModel>> kept;
  std::uint64_t seed = 12345;
  for (int step = 0; step < 6000; ++step) {
    // A linear congruential step, wrapping modulo 2^64, gives the same sequence on each run. The
    // choices below shift the seed right first, because the lowest bits of such a generator repeat
    // after short periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Phases of mostly deletes and mostly rewrites over a growing and shrinking id range.
    const std::uint64_t range = step < 2000 ? 400 : step < 4000 ? 150 : 600;
    const std::string id = "id" + std::to_string((seed >> 33) % range);
    // Deletes take about one step in three for the first 700 of each 1500 steps and two in three
    // for the other 800, so the overlay fills and then thins out.
    const std::uint64_t deletes_in_3 = step % 1500 < 700 ? 1 : 2;
    if ((seed >> 20) % 3 < deletes_in_3) {
      o = o.apply_delete(id);
      model.remove(id);
    } else {
      o = o.apply_upsert(doc(id, std::to_string(step)));
      model.upsert(id, std::to_string(step));
    }
    expect_model(o, model, "seed 12345, step " + std::to_string(step));
    // A failed ASSERT returns only from expect_model, so the loop has to stop itself or the
    // following steps would repeat the same mismatch.
    if (::testing::Test::HasFatalFailure()) return;
    // Keeps twelve snapshots, from steps 0 to 5500. Checking them after the loop catches a later
    // write that altered storage an older snapshot still uses.
    if (step % 500 == 0) kept.emplace_back(o, model);
  }
  for (const auto& [snapshot, then] : kept) expect_model(snapshot, then, "kept snapshot");
}

TEST(Overlay, BatchesAgreeWithOneWriteAtATime) {
  OverlayModel model;
  Overlay o;
  std::uint64_t seed = 777;
  auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  for (int batch = 0; batch < 200; ++batch) {
    std::vector<DocPtr> upserts;
    std::vector<std::string> deletes;
    const std::uint64_t size = next(40);
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::string id = "id" + std::to_string(next(300));
      if (next(3) == 0) {
        deletes.push_back(id);
      } else {
        upserts.push_back(std::make_shared<const schema::TypedDocument>(
            doc(id, std::to_string(batch) + "." + std::to_string(i))));
      }
    }
    // A batch applies its upserts before its deletes, whatever order the ids were drawn in, so an
    // id in both lists ends up deleted. An id upserted twice keeps its last value and place.
    for (const auto& d : upserts) model.upsert(d->id, std::get<std::string>(d->values[0].v));
    for (const auto& id : deletes) model.remove(id);
    const Overlay before = o;
    o = o.apply_batch(upserts, deletes);
    expect_model(o, model, "seed 777, batch " + std::to_string(batch));
    if (::testing::Test::HasFatalFailure()) return;
    // The snapshot it started from is untouched.
    Overlay again = before;
    for (const auto& d : upserts) again = again.apply_upsert(d);
    for (const auto& id : deletes) again = again.apply_delete(id);
    ASSERT_EQ(ids_in_order(again), ids_in_order(o)) << "batch " << batch;
  }
}

std::shared_ptr<Collection> realtime(std::string name, std::shared_ptr<OverlaySink> sink = nullptr) {
  return std::make_shared<Collection>(prepared(title_schema(std::move(name))), std::nullopt,
                                      std::move(sink));
}

TEST(Collection, NumDocumentsCountsOverlayAgainstBundle) {
  auto c = realtime("books");
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->overlay_upsert(doc("b" + std::to_string(i), "t")));
  c->compact_overlay();
  ASSERT_EQ(c->current_bundle()->doc_count, 100u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->overlay_upsert(doc("new" + std::to_string(i), "t")));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->overlay_upsert(doc("b" + std::to_string(i), "u")));
  for (int i = 50; i < 53; ++i) c->overlay_delete("b" + std::to_string(i));
  EXPECT_EQ(c->num_documents(), 107u);  // 100 + 15 - 5 - 3
  // After folding, a re-upserted id that compaction marked deleted counts once.
  c->compact_overlay();
  EXPECT_EQ(c->num_documents(), 107u);
  // The earlier fold marked the old "b0" deleted and stored its rewrite. The new overlay copy
  // hides just that rewrite, 107 + 1 - 1; subtracting for the dead copy as well would give 106.
  ASSERT_TRUE(c->overlay_upsert(doc("b0", "again")));
  EXPECT_EQ(c->num_documents(), 107u);
}

// The ids are all distinct, so a write lost between reading the current overlay and publishing the
// next would leave fewer than 8000 documents. The sink must have recorded each write as well.
TEST(Collection, ConcurrentUpsertsAreAllKept) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("load", sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(c->overlay_upsert(doc(std::to_string(t) + "-" + std::to_string(i), "x")));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c->num_documents(), 8000u);
  EXPECT_EQ(sink->ops.size(), 8000u);
}

TEST(Collection, CompactingAnEmptyOverlayChangesNothing) {
  auto c = realtime("empty");
  // A marker value: if the empty compaction stamped a time, 42 would be gone. The missing
  // compact_ms likewise says that no fold took place.
  c->last_compaction_at = 42;
  CompactionResult r = c->compact_overlay();
  EXPECT_TRUE(r.purged_ids.empty());
  EXPECT_EQ(r.docs_compacted, 0u);
  EXPECT_EQ(r.total_docs, 0u);
  EXPECT_FALSE(r.compact_ms.has_value());
  EXPECT_EQ(c->last_compaction_at.load(), 42u);
}

TEST(Collection, CompactionFoldsDocumentsAndTombstones) {
  auto c = realtime("fold");
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t")));
  CompactionResult first = c->compact_overlay();
  EXPECT_EQ(first.total_docs, 3u);
  EXPECT_EQ(c->current_bundle()->segments.size(), 1u);  // the empty segment was replaced
  EXPECT_GT(c->last_compaction_at.load(), 0u);

  ASSERT_TRUE(c->overlay_upsert(doc("a", "newer")));
  c->overlay_delete("b");
  CompactionResult second = c->compact_overlay();
  // The rewritten "a" and the tombstone of "b" are both reported, since the store has an entry for
  // each. docs_compacted counts the tombstone too, while the live total is 3 - 1 = 2.
  EXPECT_EQ(second.purged_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second.docs_compacted, 2u);
  EXPECT_EQ(second.total_docs, 2u);
  EXPECT_TRUE(c->current_overlay()->empty());
  const auto live = live_documents(*c->current_bundle(), nullptr);
  ASSERT_EQ(live.size(), 2u);
  for (const auto& d : live) {
    EXPECT_NE(d.id, "b");
    if (d.id == "a") {
      EXPECT_EQ(std::get<std::string>(d.values[0].v), "newer");
    }
  }
}

TEST(Collection, TombstoneOnlyCompactionLowersTheCount) {
  auto c = realtime("tomb");
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t")));
  c->compact_overlay();
  c->overlay_delete("a");
  c->overlay_delete("zzz");
  CompactionResult r = c->compact_overlay();
  // Only "a" was in the bundle, so the tombstone of "zzz" must not lower the count: 3 - 1 = 2.
  // With no documents to fold, no segment is added.
  EXPECT_EQ(r.total_docs, 2u);
  EXPECT_EQ(c->current_bundle()->segments.size(), 1u);
}

TEST(Collection, PurgeSkipsIdsTheOverlayHoldsAgain) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("purge", sink);
  ASSERT_TRUE(c->overlay_upsert(doc("a", "t")));
  ASSERT_TRUE(c->overlay_upsert(doc("b", "t")));
  CompactionResult r = c->compact_overlay();
  // The store's entry for "b" is now this newer write, which no bundle holds. Purging it by the
  // old list would lose the write on a restart, so only "a" may go.
  ASSERT_TRUE(c->overlay_upsert(doc("b", "rewritten")));
  c->purge_overlay_store(r.purged_ids, c->overlay_folds());
  EXPECT_EQ(sink->ops.back(), "P:a");
}

TEST(Collection, PurgeKeepsOnlyIdsALaterUnsavedFoldTook) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("purge", sink);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t")));
  CompactionResult first = c->compact_overlay();
  // The counter has to be read when the save takes its bundle. Ids that a later fold takes are
  // beyond that save, and this number is how the purge tells them apart.
  const std::uint64_t saved = c->overlay_folds();  // a save takes the first fold's bundle
  c->overlay_delete("a");
  ASSERT_TRUE(c->overlay_upsert(doc("d", "t")));
  CompactionResult second = c->compact_overlay();  // folds the delete; its save is still to come
  // The store keeps the delete of "a"; what the first save holds in its last form goes.
  c->purge_overlay_store(first.purged_ids, saved);
  EXPECT_EQ(sink->ops.back(), "P:b,c");
  EXPECT_EQ(c->unpurged_count(), 2u);
  // A save of the second fold's bundle purges the rest.
  c->purge_overlay_store(second.purged_ids, c->overlay_folds());
  EXPECT_EQ(sink->ops.back(), "P:a,d");
  EXPECT_EQ(c->unpurged_count(), 0u);
  // Nothing is kept back any more.
  const std::size_t before = sink->ops.size();
  // With no new ids and none kept back, the sink must not be called at all; even an empty purge
  // would add a "P:" entry.
  c->purge_overlay_store({}, c->overlay_folds());
  EXPECT_EQ(sink->ops.size(), before);
}

TEST(Collection, APurgeTheQueueCannotTakeWaitsForTheNextSave) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("purge", sink);
  for (auto id : {"a", "b"}) ASSERT_TRUE(c->overlay_upsert(doc(id, "t")));
  CompactionResult folded = c->compact_overlay();
  sink->refuse = true;
  c->purge_overlay_store(folded.purged_ids, c->overlay_folds());
  // The refused ids stay with the collection, so they need not be passed again: the later call
  // gives an empty list and still purges both.
  EXPECT_EQ(c->unpurged_count(), 2u);
  sink->refuse = false;
  // A later save, even one of no fold of its own, purges them.
  c->purge_overlay_store({}, c->overlay_folds());
  EXPECT_EQ(sink->ops.back(), "P:a,b");
  EXPECT_EQ(c->unpurged_count(), 0u);
}

TEST(Collection, WritesAreRefusedWhileTheOverlayStoreCannotCommit) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("books", sink);
  EXPECT_TRUE(c->check_overlay_writable());
  sink->failure = "Failed to commit overlay batch: database or disk is full";
  auto refused = c->check_overlay_writable();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ServiceUnavailable);
  EXPECT_EQ(refused.error().message,
            "Writes to collection `books` are refused: its changes cannot be written to disk "
            "(Failed to commit overlay batch: database or disk is full). Retry later.");
  // The refusal is not sticky: once the sink reports no failure, the next check passes without any
  // reset on the collection.
  sink->failure.reset();
  EXPECT_TRUE(c->check_overlay_writable());
  // Without an overlay store there is nothing to refuse for.
  EXPECT_TRUE(realtime("memory")->check_overlay_writable());
}

TEST(Collection, AWriteTheStoreQueueCannotTakeIsRefusedAndChangesNothing) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = realtime("books", sink);
  ASSERT_TRUE(c->overlay_upsert(doc("kept", "t")));
  // A set compact_ms proves that the fold ran, so "kept" is in the bundle and deleting it takes a
  // tombstone, unlike "a", which is still in the overlay.
  ASSERT_TRUE(c->compact_overlay().compact_ms);
  ASSERT_TRUE(c->overlay_upsert(doc("a", "t")));
  const OverlayPtr before = c->current_overlay();
  const std::size_t recorded = sink->ops.size();
  sink->refuse = true;
  const std::string message =
      "Writes to collection `books` are refused: the queue of changes waiting to be written to "
      "disk is full. Retry later.";
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"upsert", [&]() -> Status {
         auto r = c->overlay_upsert(doc("b", "t"));
         // Drops the value an upsert returns, keeping just success or the error, so that it fits
         // the table's Status signature beside the deletes and the batch.
         return r ? Status{} : std::unexpected(r.error());
       }},
      {"delete of an overlay document", [&] { return c->overlay_delete("a"); }},
      {"delete of a folded document", [&] { return c->overlay_delete("kept"); }},
      {"batch", [&] { return c->overlay_write_batch({doc("c", "t")}, {"kept"}); }},
  };
  for (const auto& [what, write] : writes) {
    const Status st = write();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(st.error().kind, ErrorKind::ServiceUnavailable) << what;
    EXPECT_EQ(st.error().message, message) << what;
    // Compares the snapshot pointers, so even a new overlay with equal contents would fail.
    EXPECT_EQ(c->current_overlay(), before) << what;  // nothing published
  }
  EXPECT_EQ(sink->ops.size(), recorded);
  // "kept" in the bundle and "a" in the overlay; the refused writes of "b" and "c" count for
  // nothing.
  EXPECT_EQ(c->num_documents(), 2u);
  // Taken again once the queue has room.
  sink->refuse = false;
  ASSERT_TRUE(c->overlay_delete("kept"));
  EXPECT_EQ(sink->ops.back(), "D:kept");
  EXPECT_EQ(c->num_documents(), 1u);
}

TEST(Collection, BatchWritesRebuildFromEveryLiveDocument) {
  auto c = std::make_shared<Collection>(prepared(title_schema("batch", false)), std::nullopt);
  // An empty batch is no error: the call succeeds and its value is false.
  EXPECT_FALSE(*c->add_documents({}));
  ASSERT_TRUE(c->add_documents({doc("a", "1"), doc("b", "2")}));
  ASSERT_TRUE(c->add_documents({doc("b", "22"), doc("c", "3")}));
  const auto live = live_documents(*c->current_bundle(), nullptr);
  // "b" comes in both calls and the later one wins, giving three documents, not four. The indexes
  // below also pin the order: the rewritten "b" stands before the new "c".
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].id, "a");
  EXPECT_EQ(live[1].id, "b");
  EXPECT_EQ(std::get<std::string>(live[1].values[0].v), "22");
  EXPECT_EQ(c->num_documents(), 3u);
}

}  // namespace
}  // namespace halvex::collection
