// select_live against live_documents (the model of the live view), bundle_with_changes, the
// export cursor's chunks and the single-snapshot overlay batch.
#include "collection/live_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "collection/collection.hpp"
#include "collection/export_cursor.hpp"
#include "collection_fixture.hpp"
#include "filter/document_match.hpp"
#include "filter/parser.hpp"

namespace halvex::collection {
namespace {

using testing::doc;
using testing::prepared;
using testing::title_schema;

std::vector<schema::TypedDocument> numbered(const std::vector<schema::TypedDocument>& docs) {
  auto out = docs;
  for (std::size_t i = 0; i < out.size(); ++i) out[i].doc_number = static_cast<std::uint32_t>(i);
  return out;
}

// Two segments with deletions (the second rewrites a0..a9), and an overlay that replaces,
// tombstones and adds, with ranks 0..99 spread over them.
struct LiveFixture {
  std::shared_ptr<const schema::Schema> schema;
  index::IndexBundle bundle;
  Overlay overlay;

  // `facet_title`: segments keep an exact value index of `title`.
  explicit LiveFixture(bool facet_title = false) {
    schema::Schema s = title_schema("live");
    s.fields[0].facet = facet_title;
    schema = prepared(std::move(s));
    std::vector<schema::TypedDocument> first, second;
    for (int i = 0; i < 60; ++i) first.push_back(doc("a" + std::to_string(i), "first", i));
    for (int i = 0; i < 10; ++i) second.push_back(doc("a" + std::to_string(i), "second", 60 + i));
    for (int i = 0; i < 20; ++i) second.push_back(doc("b" + std::to_string(i), "b", 70 + i));
    bundle.schema = schema;
    bundle.segments.push_back(std::make_shared<const index::IndexSegment>(
        builder::build_segment(*schema, numbered(first))));
    bundle.segments.push_back(std::make_shared<const index::IndexSegment>(
        builder::build_segment(*schema, numbered(second))));
    bundle.deleted.resize(2);
    for (std::uint32_t n = 0; n < 10; ++n) bundle.deleted[0].add(n);  // superseded a0..a9
    for (std::uint32_t n = 10; n < 60; n += 9) bundle.deleted[0].add(n);
    bundle.deleted[1].add(12);
    bundle.doc_count = 60 - 10 - 6 + 30 - 1;
    overlay = overlay
                  .apply_upsert(doc("a20", "overlay", 95))  // replaces a segment copy
                  .apply_upsert(doc("a3", "overlay", 5))    // replaces a second-segment copy
                  .apply_upsert(doc("c0", "new", 99))       // new id
                  .apply_upsert(doc("a10", "overlay", 98))  // deleted in the bundle: new
                  .apply_delete("a30")
                  .apply_delete("b4");
  }
};

std::vector<std::string> ids_of(const std::vector<schema::TypedDocument>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

std::vector<std::string> ids_of(const LiveFixture& f, const std::vector<LiveRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) {
    auto d = read_live(f.bundle, f.overlay, r);
    out.push_back(d ? d->id : "?");
  }
  return out;
}

TEST(SelectLive, WithoutFilterIsTheLiveViewInOrder) {
  LiveFixture f;
  const auto refs = select_live(f.bundle, f.overlay, nullptr);
  EXPECT_EQ(ids_of(f, refs), ids_of(live_documents(f.bundle, &f.overlay)));
  // Overlay copies follow every segment copy in overlay order, those that replace a segment
  // copy (a20, a3) too, as one segment of the same writes holds them.
  ASSERT_GE(refs.size(), 4u);
  const std::vector<LiveRef> tail(refs.end() - 4, refs.end());
  EXPECT_EQ(tail, (std::vector<LiveRef>{{LiveRef::kOverlay, 0},
                                        {LiveRef::kOverlay, 1},
                                        {LiveRef::kOverlay, 2},
                                        {LiveRef::kOverlay, 3}}));
}

TEST(SelectLive, FilterMatchesTheLiveCopyOnly) {
  LiveFixture f;
  const char* filters[] = {"rank:>50", "rank:<20", "rank:=[5,20,95]", "title:=overlay"};
  for (const char* text : filters) {
    auto node = filter::parse_filter(text, *f.schema);
    ASSERT_TRUE(node && *node) << text;
    std::vector<std::string> expected;
    for (const auto& d : live_documents(f.bundle, &f.overlay)) {
      if (filter::document_matches_filter(**node, d)) expected.push_back(d.id);
    }
    EXPECT_EQ(ids_of(f, select_live(f.bundle, f.overlay, &**node)), expected) << text;
  }
}

TEST(SelectLiveStringEqual, MatchesTheLiveViewWithAndWithoutTheValueIndex) {
  for (const bool facet : {false, true}) {
    LiveFixture f(facet);
    ASSERT_EQ(f.bundle.segments[0]->string_filters.contains(0), facet);
    for (const char* value : {"first", "second", "overlay", "b", "new", "First", "none"}) {
      std::vector<std::string> expected;
      for (const auto& d : live_documents(f.bundle, &f.overlay)) {
        if (std::get<std::string>(d.value_of(0)->v) == value) expected.push_back(d.id);
      }
      EXPECT_EQ(ids_of(f, select_live_string_equal(f.bundle, f.overlay, 0, value)), expected)
          << value << " facet=" << facet;
    }
    // Overlay copies in overlay order, after the segments'.
    const auto refs = select_live_string_equal(f.bundle, f.overlay, 0, "overlay");
    EXPECT_EQ(ids_of(f, refs), (std::vector<std::string>{"a20", "a3", "a10"}));
  }
}

TEST(BundleWithChanges, MarksDeletionsAndAppendsASegment) {
  LiveFixture f;
  auto node = filter::parse_filter("rank:<30", *f.schema);
  const auto refs = select_live(f.bundle, Overlay(), &**node);
  std::vector<schema::TypedDocument> added = {doc("a15", "patched", 15), doc("z", "new", 1)};
  const index::IndexBundle next = bundle_with_changes(f.bundle, refs, added);
  ASSERT_EQ(next.segments.size(), 3u);
  EXPECT_EQ(next.segments[0], f.bundle.segments[0]);  // no segment is rebuilt
  EXPECT_FALSE(next.persisted);
  std::vector<std::string> expected;
  for (const auto& d : live_documents(f.bundle, nullptr)) {
    if (!filter::document_matches_filter(**node, d)) expected.push_back(d.id);
  }
  expected.push_back("a15");
  expected.push_back("z");
  EXPECT_EQ(ids_of(live_documents(next, nullptr)), expected);
  EXPECT_EQ(next.doc_count, expected.size());
  // The new segment's document numbers follow the old ones.
  EXPECT_EQ(next.segments[2]->doc_offset, 60u);
}

TEST(ExportCursor, ChunksOfFiveHundredWithSeparatorsBetweenDocumentsOnly) {
  const auto schema = prepared(title_schema("many"));
  std::vector<schema::TypedDocument> docs;
  for (int i = 0; i < 1200; ++i) docs.push_back(doc("d" + std::to_string(i), "t", i));
  index::IndexBundle b =
      index::IndexBundle::from_segment(builder::build_segment(*schema, numbered(docs)), schema);
  auto bundle = std::make_shared<const index::IndexBundle>(std::move(b));
  auto overlay = std::make_shared<const Overlay>();
  ExportCursor cursor(bundle, overlay, select_live(*bundle, *overlay, nullptr),
                      {{ExportProjection::Kind::Include, {"id", "rank"}},
                       {ExportProjection::Kind::Exclude, {"rank"}}});
  std::vector<std::string> chunks;
  while (auto c = cursor.next()) chunks.push_back(*c);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].substr(0, 11), "{\"id\":\"d0\"}");
  EXPECT_EQ(chunks[1].front(), '\n');
  EXPECT_EQ(chunks[2].front(), '\n');
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1199);
  EXPECT_NE(all.back(), '\n');
  EXPECT_EQ(all.substr(all.size() - 14), "{\"id\":\"d1199\"}");

  ExportCursor empty(bundle, overlay, {}, {});
  EXPECT_FALSE(empty.next());
}

// A cursor over `docs` in one segment, every member but "rank".
ExportCursor cursor_without_rank(const std::shared_ptr<const schema::Schema>& schema,
                                 const std::vector<schema::TypedDocument>& docs) {
  auto bundle = std::make_shared<const index::IndexBundle>(
      index::IndexBundle::from_segment(builder::build_segment(*schema, numbered(docs)), schema));
  auto overlay = std::make_shared<const Overlay>();
  return ExportCursor(bundle, overlay, select_live(*bundle, *overlay, nullptr),
                      {{ExportProjection::Kind::Exclude, {"rank"}}});
}

// Large documents cut the chunks by bytes: a chunk ends at 500 documents or once it holds
// 1 MiB, whatever the batches were, and the chunks joined are the documents in order, one line
// each.
TEST(ExportCursor, ChunksEndAtFiveHundredDocumentsOrOneMebibyte) {
  const auto schema = prepared(title_schema("large"));
  std::vector<schema::TypedDocument> docs;
  std::vector<std::string> expected;
  const auto add = [&](int i, std::size_t title_bytes) {
    const std::string id = "d" + std::to_string(i);
    const std::string title(title_bytes, static_cast<char>('a' + i % 26));
    docs.push_back(doc(id, title, i));
    expected.push_back("{\"id\":\"" + id + "\",\"title\":\"" + title + "\"}");
  };
  int n = 0;
  for (; n < 30; ++n) add(n, (150 << 10) + n * 1000);  // about 150 KiB each
  for (; n < 1530; ++n) add(n, 10);
  for (; n < 1540; ++n) add(n, 300 << 10);
  ExportCursor cursor = cursor_without_rank(schema, docs);
  std::string all;
  std::size_t line = 0;
  while (auto chunk = cursor.next()) {
    ASSERT_FALSE(chunk->empty());
    EXPECT_EQ(chunk->front() == '\n', line > 0);
    // The chunk's documents, and where its last one began.
    std::size_t docs_in = 0;
    std::size_t last_start = 0;
    for (std::size_t at = line > 0 ? 1 : 0; at <= chunk->size();) {
      const std::size_t stop = std::min(chunk->find('\n', at), chunk->size());
      ASSERT_LT(line + docs_in, expected.size());
      EXPECT_EQ(chunk->substr(at, stop - at), expected[line + docs_in]);
      last_start = at;
      ++docs_in;
      at = stop + 1;
    }
    line += docs_in;
    const bool last = line == expected.size();
    // Full at 500 documents or 1 MiB; under 1 MiB before its last document.
    EXPECT_LE(docs_in, ExportCursor::kChunkDocs);
    EXPECT_LT(last_start, ExportCursor::kChunkBytes);
    if (!last) {
      EXPECT_TRUE(docs_in == ExportCursor::kChunkDocs || chunk->size() >= ExportCursor::kChunkBytes)
          << "a chunk of " << docs_in << " documents and " << chunk->size() << " bytes";
    }
    all += *chunk;
  }
  EXPECT_EQ(line, expected.size());
  std::string joined;
  for (const auto& e : expected) joined += (joined.empty() ? "" : "\n") + e;
  EXPECT_EQ(all, joined);
}

// A caller that takes room for each batch before it is converted: the next document's weight
// is known from its stored columns, each batch stops at its room (one document alone may pass it),
// a batch dropped is converted again with what its document came to known, and neither a chunk cut
// short (no room for the next batch) nor a drop changes the text.
TEST(ExportCursor, BatchesConvertedWithinTheirRoomWithChunksCutShortAndDrops) {
  const auto schema = prepared(title_schema("cut"));
  std::vector<schema::TypedDocument> docs;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "d" + std::to_string(i);
    // Small documents first, then large ones no average of them foresees.
    const std::string title(i < 20 ? 100 : (i < 50 ? 100 << 10 : 700 << 10),
                            static_cast<char>('a' + i % 26));
    docs.push_back(doc(id, title, i));
    expected.push_back("{\"id\":\"" + id + "\",\"title\":\"" + title + "\"}");
  }
  ExportCursor cursor = cursor_without_rank(schema, docs);
  // The first document's weight is known from its stored columns before it is read.
  EXPECT_GE(cursor.next_doc_bytes(), expected[0].size());
  EXPECT_LE(cursor.next_doc_bytes(), expected[0].size() + 64);
  EXPECT_EQ(cursor.next_batch_bytes(), ExportCursor::kFirstDocGuess * 5 / 4)
      << "one document, and a quarter";
  std::string all;
  int rounds = 0;
  int cuts = 0;
  int drops = 0;
  std::size_t line = 0;  // documents handed out
  for (;;) {
    if (cursor.needs_batch()) {
      ++rounds;
      if (cursor.joining() && rounds % 3 == 0) {
        cursor.cut();
        ++cuts;
        continue;
      }
      const std::uint64_t room = rounds % 2 == 0 ? 300 << 10 : cursor.next_doc_bytes();
      const std::uint64_t before = cursor.held_bytes();
      const std::uint64_t bytes = cursor.convert_batch(room);
      if (bytes > room) {
        // One document alone: every other such is dropped, and its weight is then known.
        if (drops % 2 == 0 || rounds % 2 == 1) {
          cursor.drop_batch();
          ++drops;
          EXPECT_EQ(cursor.next_doc_bytes(), bytes);
          EXPECT_EQ(cursor.held_bytes(), before) << "a dropped batch leaves nothing held";
          continue;
        }
      }
      cursor.take_batch();
      // What the batch came to is held: within its room, or one document.
      EXPECT_LE(cursor.held_bytes() - before, std::max(room, bytes));
      continue;
    }
    auto chunk = cursor.next();
    if (!chunk) break;
    line += std::count(chunk->begin(), chunk->end(), '\n') + (line == 0 ? 1 : 0);
    all += *chunk;
  }
  EXPECT_EQ(cursor.held_bytes(), 0u);
  EXPECT_GT(cuts, 0);
  EXPECT_GT(drops, 0);
  EXPECT_EQ(line, expected.size());
  std::string joined;
  for (const auto& e : expected) joined += (joined.empty() ? "" : "\n") + e;
  EXPECT_EQ(all, joined);
}

TEST(OverlayWriteBatch, PublishesOneSnapshotAndQueuesEveryOperation) {
  auto sink = std::make_shared<testing::RecordingSink>();
  Collection c(prepared(title_schema("batch")), std::nullopt, sink);
  ASSERT_TRUE(c.overlay_upsert(doc("a", "x")));
  const OverlayPtr before = c.current_overlay();
  ASSERT_TRUE(c.overlay_write_batch({doc("b", "y"), doc("c", "z")}, {"a", "q"}));
  const OverlayPtr after = c.current_overlay();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->doc_count(), 2u);
  EXPECT_TRUE(after->is_tombstoned("a"));
  EXPECT_TRUE(after->is_tombstoned("q"));
  EXPECT_EQ(sink->ops, (std::vector<std::string>{"U:a", "U:b", "U:c", "D:a", "D:q"}));

  // A document the store cannot encode refuses the whole batch.
  schema::TypedDocument long_id = doc(std::string(70000, 'x'), "t");
  EXPECT_FALSE(c.overlay_write_batch({doc("d", "ok"), long_id}, {"b"}));
  EXPECT_EQ(c.current_overlay(), after);
  EXPECT_EQ(sink->ops.size(), 5u);
}

}  // namespace
}  // namespace halvex::collection
