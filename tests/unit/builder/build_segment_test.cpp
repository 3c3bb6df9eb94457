// build_segment end to end: the standard-error line, the events, the phases' field selection.
#include "builder/build_segment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "builder/build_pool.hpp"
#include "builder_fixtures.hpp"
#include "common/log_capture.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;
using testing::make_schema;

// Builds segments from small batches and checks both results of build_segment: the returned
// IndexSegment and the events it logs. A LogCapture is created before the build whose events a
// test wants to see, and standard error is captured separately to show that nothing bypasses the
// log. Field ids are positions in the list given to make_schema, so keys of maps such as
// sort_indexes or geo follow that order. The field selectors and BuildPool are also tested
// directly. The documents made here all carry the same text in field 0, so the schema's first
// field must accept text.
std::vector<schema::TypedDocument> numbered_docs(std::size_t n) {
  std::vector<schema::TypedDocument> docs;
  for (std::size_t i = 0; i < n; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {{0, FieldValue(std::string("red shoe"))}}));
  }
  return docs;
}

TEST(BuildSegment, EmptyBatchGivesEmptySegmentAndNoOutput) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  log::LogCapture capture;
  ::testing::internal::CaptureStderr();
  index::IndexSegment seg = build_segment(schema, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // An empty batch logs nothing at all, not even the timing event.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(seg.doc_count(), 0u);
  EXPECT_TRUE(seg.inverted.empty());
  EXPECT_TRUE(seg.prefix_fst.empty());
  // The offsets keep their leading 0 even with no entries, so an empty table has one element, not
  // none.
  EXPECT_EQ(seg.symspell.delete_offsets, std::vector<std::uint32_t>{0});
}

TEST(BuildSegment, TenDocumentsOnFourWorkersLogTheirTimingsAsEvents) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  log::LogCapture capture;
  ::testing::internal::CaptureStderr();
  index::IndexSegment seg = build_segment(schema, numbered_docs(10), std::nullopt, std::nullopt,
                                          BuildOptions{.workers = 4});
  // Nothing is written around the log.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seg.doc_count(), 10u);

  const auto partial = capture.find("partial build");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].level, log::Level::Debug);
  EXPECT_EQ(partial[0].target, "halvex::ingest::builder");
  EXPECT_EQ(partial[0].field("docs"), "10");
  EXPECT_EQ(partial[0].field("workers"), "4");
  // Ten documents over four workers is 2.5, rounded up to 3, so that four chunks cover the whole
  // batch.
  EXPECT_EQ(partial[0].field("chunk"), "3");

  const auto timing = capture.find("index build timing");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_EQ(timing[0].target, "halvex::ingest::builder");
  std::vector<std::string> names;
  // Only the names are gathered, since the measured times differ from run to run.
  for (const auto& [name, value] : timing[0].fields) names.push_back(name);
  // ElementsAre also checks the order, so adding, renaming or moving a timing field means changing
  // this list.
  EXPECT_THAT(names, ::testing::ElementsAre("docs", "total_ms", "partition_ms", "docstore_ms",
                                            "merge_ms", "sort_ms", "symspell_ms", "fst_ms",
                                            "geo_ms", "vector_ms", "gpu_bitmap_ms"));
  EXPECT_EQ(timing[0].field("docs"), "10");
  EXPECT_EQ(timing[0].field("gpu_bitmap_ms"), "0");
  EXPECT_EQ(capture.find("SymSpell vocabulary scoped").size(), 1u);
  // The schema has no reference field, and the event is then left out instead of reporting a count
  // of zero.
  EXPECT_TRUE(capture.find("reference indexes built").empty());
}

TEST(BuildSegment, OneDocumentUsesChunkOfOne) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  log::LogCapture capture;
  build_segment(schema, numbered_docs(1), std::nullopt, std::nullopt, BuildOptions{.workers = 8});
  const auto partial = capture.find("partial build");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].field("docs"), "1");
  EXPECT_EQ(partial[0].field("workers"), "8");
  // One document over eight workers rounds up to 1; rounding down would give a chunk size of 0.
  EXPECT_EQ(partial[0].field("chunk"), "1");
}

TEST(BuildSegment, FieldSelection) {
  auto facet_only = field("brand", FieldType::String);
  // Not indexed but still a facet, which is enough to make the field filterable though not
  // searchable.
  facet_only.index = false;
  facet_only.facet = true;
  auto hidden = field("notes", FieldType::Text);
  // With neither index nor facet, the field appears in neither selection.
  hidden.index = false;
  const auto schema =
      make_schema({field("title", FieldType::Text), facet_only, field("rating", FieldType::Int32),
                   hidden, field("tags", FieldType::StringStar)});
  auto names = [](const FieldRefs& refs) {
    std::vector<std::string> out;
    for (const schema::FieldDef& f : refs) out.push_back(f.name);
    return out;
  };
  // The Int32 field is missing here but present in the filterable list: being indexed makes it
  // filterable, while this selection takes only the text-like fields. Both lists keep schema
  // order.
  EXPECT_THAT(names(searchable_fields(schema)), ::testing::ElementsAre("title", "tags"));
  EXPECT_THAT(names(filterable_fields(schema)),
              ::testing::ElementsAre("title", "brand", "rating", "tags"));
}

TEST(BuildSegment, IdMapAndAllDocs) {
  const auto schema = make_schema({field("title", FieldType::Text)});
  std::vector<schema::TypedDocument> docs;
  for (const char* id : {"b", "a", "c"}) {
    docs.push_back(make_doc(id, {{0, FieldValue(std::string("x"))}}));
  }
  ::testing::internal::CaptureStderr();
  const index::IndexSegment seg = build_segment(schema, std::move(docs));
  ::testing::internal::GetCapturedStderr();
  // Lists document numbers in id order: "a" is document 1, "b" is 0 and "c" is 2, which gives {1,
  // 0, 2}.
  EXPECT_EQ(seg.id_map.doc_numbers, (std::vector<std::uint32_t>{1, 0, 2}));
  EXPECT_EQ(seg.find_document("a"), 1u);
  EXPECT_EQ(seg.all_docs.cardinality(), 3u);
  EXPECT_TRUE(seg.all_docs.contains(2));
  // The stored documents keep their input order; only the id map is sorted.
  EXPECT_EQ(seg.docs.get_document(0)->id, "b");
}

TEST(BuildSegment, SortGeoAndReferencePhasesPickTheirFields) {
  auto title = field("title", FieldType::Text);
  title.sort = true;
  auto flag = field("flag", FieldType::Bool);
  flag.sort = true;
  auto price = field("price", FieldType::Float64);
  price.sort = true;
  auto where = field("where", FieldType::GeoPoint);
  where.optional = true;
  const auto schema = make_schema({title, flag, price, where});
  std::vector<schema::TypedDocument> docs;
  // No document has a value for field 3, the optional GeoPoint.
  for (int i = 0; i < 3; ++i) {
    docs.push_back(make_doc("d" + std::to_string(i), {{0, FieldValue(std::string("a b"))},
                                                      {1, FieldValue(i % 2 == 0)},
                                                      {2, FieldValue(1.5 * i)}}));
  }
  log::LogCapture capture;
  ::testing::internal::CaptureStderr();
  const index::IndexSegment seg = build_segment(schema, std::move(docs));
  ::testing::internal::GetCapturedStderr();
  // The title and flag fields ask for sorting too, yet only field 2, the Float64 one, gets an
  // index in this map.
  EXPECT_EQ(seg.sort_indexes.size(), 1u);
  EXPECT_TRUE(seg.sort_indexes.contains(2));
  // A geo field that no document fills gets no entry, so readers must look it up before using it.
  EXPECT_TRUE(seg.geo.empty());
  EXPECT_TRUE(seg.references.empty());
  EXPECT_TRUE(capture.find("reference indexes built").empty());
  ASSERT_TRUE(seg.bool_filters.contains(1));
  // The flag is true for i = 0 and 2 and false for i = 1.
  EXPECT_EQ(seg.bool_filters.at(1).trues.cardinality(), 2u);
  EXPECT_EQ(seg.bool_filters.at(1).falses.cardinality(), 1u);
}

TEST(BuildSegment, GeoAndReferenceFieldsWithValues) {
  auto author = field("author_id", FieldType::String);
  // Setting a reference target is what brings the field into the reference phase; its type stays a
  // plain String.
  author.reference = "authors.id";
  const auto schema = make_schema(
      {field("where", FieldType::GeoPoint), author, field("stops", FieldType::GeoPointArray)});
  std::vector<schema::TypedDocument> docs;
  docs.push_back(make_doc("a", {{0, FieldValue(schema::LatLng{48.0, 2.0})},
                                {1, FieldValue(std::string("x1"))},
                                {2, FieldValue(std::vector<schema::LatLng>{})}}));
  docs.push_back(make_doc("b", {{1, FieldValue(std::string("x2"))}}));
  log::LogCapture capture;
  ::testing::internal::CaptureStderr();
  const index::IndexSegment seg = build_segment(schema, std::move(docs));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seg.geo.contains(0));
  // Only document "a" has a point; "b" leaves the field out and adds nothing.
  EXPECT_EQ(seg.geo.at(0).point_count(), 1u);
  EXPECT_FALSE(seg.geo.contains(2));  // only empty arrays
  ASSERT_TRUE(seg.references.contains(1));
  const auto refs = capture.find("reference indexes built");
  ASSERT_EQ(refs.size(), 1u);
  // Counts fields, not values: two documents fill author_id, but it is one field.
  EXPECT_EQ(refs[0].field("reference_fields"), "1");
}

// Pool threads carry a build name while they work, and the calling thread must have its own name
// back once run returns.
TEST(BuildPool, ThreadsAreNamedWhileInThePool) {
  // Linux limits a thread name to 16 bytes including the terminating zero.
  char before[16] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  BuildPool pool(4);
  std::mutex mu;
  std::set<std::string> names;
  pool.run([&] {
    tbb::parallel_for(0, 64, [&](int) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // Stretches each task so that other threads get a chance to join in. It comes before the
      // lock, since sleeping while holding the mutex would make the tasks wait for each other.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu);
      names.insert(name);
    });
  });
  const std::regex re("build-[0-3]");
  // Checks whichever threads took part and does not demand all four names, because the scheduler
  // may use fewer. Reading the set without the lock relies on run returning only after the loop is
  // done.
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, re)) << n;
  char after[16] = {};
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(before, after);
  EXPECT_GE(available_cpus(), 1u);
}

}  // namespace
}  // namespace halvex::builder
