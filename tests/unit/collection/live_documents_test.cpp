// Every live document of a bundle and overlay, checked against a plain model; writes racing a
// compaction; refused realtime writes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "builder/build_segment.hpp"
#include "collection/collection.hpp"
#include "collection_fixture.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::prepared;
using testing::title_schema;

std::string title_of(const schema::TypedDocument& d) { return std::get<std::string>(d.values[0].v); }

// Two segments (the second repeats some ids of the first, whose copies are deleted), deletion
// bitmaps in both, and an overlay that replaces, tombstones and adds. Large enough for the
// parallel decode; the expected list is built from the rule, not from the code.
TEST(LiveDocuments, AgreesWithAModelAcrossSegmentsDeletionsAndOverlay) {
  const auto schema = prepared(title_schema("live"));
  constexpr int kFirst = 6000;
  constexpr int kSecond = 3000;
  std::vector<schema::TypedDocument> first;
  std::vector<schema::TypedDocument> second;
  for (int i = 0; i < kFirst; ++i) first.push_back(doc("a" + std::to_string(i), "first " + std::to_string(i)));
  // The second segment rewrites a0..a999 and adds b0..b1999.
  for (int i = 0; i < 1000; ++i) second.push_back(doc("a" + std::to_string(i), "second " + std::to_string(i)));
  for (int i = 0; i < kSecond - 1000; ++i) second.push_back(doc("b" + std::to_string(i), "b " + std::to_string(i)));

  index::IndexBundle bundle;
  bundle.schema = schema;
  bundle.segments.push_back(std::make_shared<const index::IndexSegment>(builder::build_segment(*schema, first)));
  bundle.segments.push_back(std::make_shared<const index::IndexSegment>(builder::build_segment(*schema, second)));
  bundle.deleted.resize(2);
  for (std::uint32_t n = 0; n < 1000; ++n) bundle.deleted[0].add(n);     // superseded a0..a999
  for (std::uint32_t n = 1000; n < kFirst; n += 7) bundle.deleted[0].add(n);  // deleted
  for (std::uint32_t n = 1000; n < kSecond; n += 11) bundle.deleted[1].add(n);

  Overlay overlay;
  std::vector<std::string> replaced;  // in overlay order
  std::set<std::string> tombstoned;
  std::vector<std::string> added;
  for (int i = 0; i < kFirst; i += 13) {
    const std::string id = "a" + std::to_string(i);
    overlay = overlay.apply_upsert(doc(id, "overlay " + id));
    replaced.push_back(id);
  }
  for (int i = 5; i < kFirst; i += 17) {
    const std::string id = "a" + std::to_string(i);
    if (std::ranges::find(replaced, id) != replaced.end()) continue;
    overlay = overlay.apply_delete(id);
    tombstoned.insert(id);
  }
  for (int i = 0; i < 50; ++i) {
    overlay = overlay.apply_upsert(doc("new" + std::to_string(i), "new"));
    added.push_back("new" + std::to_string(i));
  }

  // The model: bundle order, deletion bitmaps honoured, ids the overlay replaces or tombstones
  // left out; then the overlay's documents in the order of their writes.
  std::vector<std::pair<std::string, std::string>> expected;
  auto visit = [&](const std::vector<schema::TypedDocument>& docs, const Roaring& deleted) {
    for (std::uint32_t n = 0; n < docs.size(); ++n) {
      if (deleted.contains(n)) continue;
      const std::string& id = docs[n].id;
      if (tombstoned.contains(id) || std::ranges::find(replaced, id) != replaced.end()) continue;
      expected.emplace_back(id, title_of(docs[n]));
    }
  };
  visit(first, bundle.deleted[0]);
  visit(second, bundle.deleted[1]);
  for (const auto& id : replaced) expected.emplace_back(id, "overlay " + id);
  for (const auto& id : added) expected.emplace_back(id, "new");

  const auto live = live_documents(bundle, &overlay);
  ASSERT_EQ(live.size(), expected.size());
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(live[i].id, expected[i].first) << i;
    EXPECT_EQ(title_of(live[i]), expected[i].second) << live[i].id;
    EXPECT_EQ(live[i].doc_number, i);
  }

  // Without an overlay: exactly the bundle's live documents in order.
  const auto plain = live_documents(bundle, nullptr);
  std::size_t count = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    count += bundle.segments[s]->doc_count() - bundle.deleted[s].cardinality();
  }
  ASSERT_EQ(plain.size(), count);
  EXPECT_EQ(plain.front().id, "a1001");  // a0..a999 and a1000 are deleted in the first
  EXPECT_EQ(plain.back().doc_number, count - 1);
}

TEST(Collection, WritesRacingACompactionAreKept) {
  auto sink = std::make_shared<testing::RecordingSink>();
  auto c = std::make_shared<Collection>(prepared(title_schema("race")), std::nullopt, sink);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c->overlay_upsert(doc("s" + std::to_string(i), "seed")));
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_TRUE(c->overlay_upsert(doc("w" + n, "written " + n)));
      if (i % 10 == 0) c->overlay_delete("s" + n);
    }
  });
  for (int round = 0; round < 4; ++round) c->compact_overlay();
  writer.join();
  c->compact_overlay();

  // Every write is visible whichever side of a compaction it landed on.
  const auto snap = c->snapshot();
  const auto live = live_documents(*snap.bundle, snap.overlay.get());
  std::set<std::string> ids;
  for (const auto& d : live) EXPECT_TRUE(ids.insert(d.id).second) << "duplicate " << d.id;
  for (int i = 0; i < 3000; ++i) EXPECT_TRUE(ids.contains("w" + std::to_string(i))) << i;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(ids.contains("s" + std::to_string(i)), i % 10 != 0) << i;
  }
  EXPECT_EQ(c->num_documents(), ids.size());
}

TEST(Collection, AnUnencodableDocumentIsRefusedOnlyWithAnOverlayStore) {
  schema::TypedDocument long_id = doc(std::string(70000, 'x'), "t");
  auto plain = std::make_shared<Collection>(prepared(title_schema("plain")), std::nullopt);
  EXPECT_TRUE(plain->overlay_upsert(long_id));

  auto sink = std::make_shared<testing::RecordingSink>();
  auto stored = std::make_shared<Collection>(prepared(title_schema("stored")), std::nullopt, sink);
  auto r = stored->overlay_upsert(long_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
  EXPECT_TRUE(stored->current_overlay()->empty());
  EXPECT_TRUE(sink->ops.empty());
}

}  // namespace
}  // namespace halvex::collection
