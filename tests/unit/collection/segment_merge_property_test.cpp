// Seeded property test of batch rebuilds by merging: after random imports, replacements and
// deletions over several segments, the merged segment equals a segment built from every live
// document, component by component and by the answers of a fixed query set (text, prefixes, typos,
// filters, facets, sorts, vectors), before and after a save and load; and the rollback of a
// batch write made from the installed segment answers as the bundle it undoes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
#include "builder/typo_vocabulary.hpp"
#include "collection/batch_rollback.hpp"
#include "collection/collection.hpp"
#include "collection_fixture.hpp"
#include "persistence/bundle_load.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"
#include "persistence/segment_load.hpp"
#include "persistence/segment_save.hpp"
#include "search/response_json.hpp"
#include "search/search_segment.hpp"

namespace halvex::collection {
namespace {

using schema::FieldType;
using schema::FieldValue;

const char* const kWords[] = {"Red",   "red",    "shoes",   "shoe",  "running", "runs",
                              "run",   "Éclair", "eclair",  "naïve", "naive",   "über",
                              "Blue",  "BLUE",   "blueish", "x-ray", "42",      "mixed",
                              "mixes", "case",   "cases",   "the",   "ok",      "runner"};

schema::FieldDef field(std::string name, FieldType type) {
  schema::FieldDef f;
  f.name = std::move(name);
  f.type = type;
  f.optional = true;
  return f;
}

std::shared_ptr<const schema::Schema> merge_schema() {
  schema::Schema s;
  s.name = "merge";
  auto brand = field("brand", FieldType::String);
  brand.facet = true;
  auto tags = field("tags", FieldType::StringArray);
  tags.facet = true;
  auto price = field("price", FieldType::Float64);
  price.sort = true;
  auto rating = field("rating", FieldType::Int32);
  rating.sort = true;
  rating.facet = true;
  auto vec = field("vec", FieldType::FloatArray);
  vec.num_dim = 3;
  vec.vec_dist = schema::VecDist::L2;
  auto label = field("label", FieldType::String);
  label.sort = true;
  label.index = false;
  s.fields = {field("title", FieldType::Text),
              brand,
              tags,
              price,
              rating,
              field("ok", FieldType::Bool),
              field("sizes", FieldType::Int32Array),
              field("loc", FieldType::GeoPoint),
              label,
              field("flags", FieldType::BoolArray),
              field("counts", FieldType::Int64Array),
              vec};
  s.index_mode = schema::IndexMode::Batch;
  return testing::prepared(std::move(s));
}

// Rare forms of a few stems: deleting a document often removes a form's last occurrence
// while other forms of its stem stay.
const char* const kStems[] = {"walk", "jump", "talk", "play", "paint"};
const char* const kEndings[] = {"", "s", "ed", "ing", "er", "ers"};

std::string random_text(std::mt19937& rng, int max_words) {
  std::string s;
  for (int i = static_cast<int>(rng() % (max_words + 1)); i > 0; --i) {
    if (rng() % 4 == 0) {
      s += kStems[rng() % std::size(kStems)];
      s += kEndings[rng() % std::size(kEndings)];
    } else {
      s += kWords[rng() % std::size(kWords)];
    }
    s += rng() % 5 == 0 ? ", " : " ";
  }
  return s;
}

schema::TypedDocument random_doc(std::mt19937& rng, std::string id, bool german) {
  schema::TypedDocument d;
  d.id = std::move(id);
  auto add = [&](std::uint16_t f, FieldValue v) {
    d.field_ids.push_back(f);
    d.values.push_back(std::move(v));
  };
  if (rng() % 6 != 0) add(0, FieldValue(random_text(rng, 6)));
  if (rng() % 3 != 0) add(1, FieldValue(std::string(kWords[rng() % 5])));
  if (rng() % 2 == 0) {
    schema::OptStringList tags;
    for (int t = static_cast<int>(rng() % 4); t > 0; --t) {
      if (rng() % 5 == 0) {
        tags.emplace_back(std::nullopt);
      } else {
        tags.emplace_back(random_text(rng, 2));
      }
    }
    add(2, FieldValue(std::move(tags)));
  }
  if (rng() % 4 != 0) add(3, FieldValue(static_cast<double>(rng() % 9) - 3.5));
  if (rng() % 5 != 0) add(4, FieldValue(static_cast<std::int32_t>(rng() % 5) - 1));
  if (rng() % 3 != 0) add(5, FieldValue(rng() % 2 == 0));
  if (rng() % 3 == 0) {
    schema::OptInt32List sizes;
    for (int t = static_cast<int>(rng() % 3); t > 0; --t) {
      if (rng() % 4 == 0) {
        sizes.emplace_back(std::nullopt);
      } else {
        sizes.emplace_back(static_cast<std::int32_t>(rng() % 40));
      }
    }
    add(6, FieldValue(std::move(sizes)));
  }
  if (rng() % 3 == 0) {
    add(7, FieldValue(schema::LatLng{48.0 + (rng() % 100) / 50.0, 2.0 + (rng() % 100) / 50.0}));
  }
  if (rng() % 2 == 0) add(8, FieldValue(std::string(kWords[rng() % 8])));
  if (rng() % 4 == 0) {
    std::vector<std::uint8_t> flags;
    for (int t = static_cast<int>(rng() % 3); t > 0; --t) {
      flags.push_back(static_cast<std::uint8_t>(rng() % 3 == 2 ? schema::kBoolMissing : rng() % 2));
    }
    add(9, FieldValue(std::move(flags)));
  }
  if (rng() % 4 == 0) {
    schema::OptInt64List counts;
    for (int t = static_cast<int>(rng() % 3); t > 0; --t) {
      counts.emplace_back(static_cast<std::int64_t>(rng() % 1000) - 500);
    }
    add(10, FieldValue(std::move(counts)));
  }
  if (rng() % 3 != 0) {
    std::vector<float> v;
    // Now and then a wrong length: stored, but no graph node.
    for (int t = rng() % 8 == 0 ? 2 : 3; t > 0; --t) v.push_back(static_cast<float>(rng() % 9));
    add(11, FieldValue(std::move(v)));
  }
  if (german) d.language = schema::Language::German;
  return d;
}

// The fixed query set: text with prefixes and typos, filters, facets and sorts.
std::vector<search::SearchRequest> query_set() {
  std::vector<search::SearchRequest> out;
  auto text = [&](std::string q, std::vector<std::string> by, bool prefix, std::uint64_t typos) {
    search::SearchRequest r;
    r.q = std::move(q);
    r.query_by = std::move(by);
    r.prefix = prefix;
    r.num_typos = typos;
    r.per_page = 100;
    r.facet_by = "brand,tags,rating";
    out.push_back(r);
    return &out.back();
  };
  const std::vector<std::string> title = {"title"};
  const std::vector<std::string> both = {"title", "tags"};
  text("run", title, false, 0);
  text("runn", title, true, 0);
  text("runni", both, true, 0);
  text("shoe", both, false, 0);
  text("ecl", title, true, 0);
  text("eclair", title, false, 0);
  text("naive", both, false, 1);
  text("ubr", title, true, 1);
  text("runing", title, false, 2);
  text("blu", both, true, 1);
  text("mixd", title, true, 1);
  text("red shoes", both, true, 2);
  text("x-ray 42", both, true, 1);
  text("cases", title, false, 0)->sort_by = "price:desc,rating:asc";
  text("*", title, false, 0)->filter_by = "rating:>0";
  text("*", title, false, 0)->filter_by = "brand:=[Red, shoes] && ok:true";
  text("*", title, false, 0)->filter_by = "price:[-1..2] || sizes:>20";
  text("*", title, false, 0)->filter_by = "loc:(48.9, 2.4, 60 km)";
  text("*", title, false, 0)->filter_by = "flags:false";
  text("*", title, false, 0)->filter_by = "counts:<0";
  text("*", title, false, 0)->sort_by = "label:asc,price:asc";
  text("*", title, false, 0)->sort_by = "rating:desc,price:desc";
  text("*", title, false, 0)->filter_by = "tags:=[shoe, red]";
  text("run", both, true, 2)->filter_by = "rating:[0..2]";
  text("*", title, false, 0)->vector_query = "vec:([1,2,3], k:7)";
  text("shoe", both, true, 1)->vector_query = "vec:([4,0,8], k:20, flat_search_cutoff:5)";
  text("walki", title, true, 0);
  text("jumpe", both, true, 0);
  text("talkers", title, false, 1);
  text("paint play", both, true, 1);
  return out;
}

std::string answer(const index::IndexSegment& seg, const schema::Schema& schema,
                   const search::SearchRequest& r) {
  auto res = search::search_segment(seg, schema, r, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!res) return "error: " + res.error().message;
  res->search_time_ms = 0;
  res->search_time_us = 0;
  res->filter_ms = res->text_ms = res->vector_ms = res->facet_ms = res->sort_ms = 0;
  res->deferred_filter_ms = 0;
  return search::write_search_response(std::move(*res));
}

void expect_same_answers(const index::IndexSegment& got, const index::IndexSegment& want,
                         const schema::Schema& schema, const std::string& when) {
  for (const search::SearchRequest& r : query_set()) {
    const std::string a = answer(got, schema, r);
    EXPECT_FALSE(a.starts_with("error")) << when << " q=" << r.q << ": " << a;
    EXPECT_EQ(a, answer(want, schema, r))
        << when << " q=" << r.q << " filter=" << r.filter_by.value_or("")
        << " sort=" << r.sort_by.value_or("");
  }
}

void expect_same_components(const index::IndexSegment& a, const index::IndexSegment& b) {
  EXPECT_EQ(a.docs, b.docs);
  EXPECT_EQ(a.inverted, b.inverted);
  EXPECT_EQ(a.string_filters, b.string_filters);
  EXPECT_EQ(a.numeric_filters, b.numeric_filters);
  EXPECT_EQ(a.bool_filters, b.bool_filters);
  EXPECT_EQ(a.sort_indexes, b.sort_indexes);
  EXPECT_EQ(a.symspell, b.symspell);
  EXPECT_TRUE(std::ranges::equal(a.prefix_fst.bytes(), b.prefix_fst.bytes()));
  EXPECT_EQ(a.prefix_map, b.prefix_map);
  EXPECT_EQ(a.id_map, b.id_map);
  EXPECT_EQ(a.all_docs, b.all_docs);
  EXPECT_EQ(a.geo.size(), b.geo.size());
}

class ScratchDir {
 public:
  // In memory where the system offers it: the saves sync every file.
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string t = (base / "halvex-merge-XXXXXX").string();
    path_ = ::mkdtemp(t.data()) ? t : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

index::IndexSegment save_and_load(const index::IndexSegment& seg, const schema::Schema& schema,
                                  const std::string& dir, const std::string& rel) {
  EXPECT_TRUE(persistence::save_segment(dir, rel, seg));
  auto loaded = persistence::load_segment(dir, rel, schema);
  EXPECT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error().message);
  return loaded && *loaded ? std::move(**loaded) : index::IndexSegment::empty();
}

// What a rebuild reads: every live document of `bundle` but `leave_out` and the ids of
// `added`, then `added`.
std::vector<schema::TypedDocument> reference_documents(
    const index::IndexBundle& bundle, const std::optional<std::string>& leave_out,
    const std::vector<schema::TypedDocument>& added) {
  std::vector<schema::TypedDocument> all = live_documents(bundle, nullptr);
  std::erase_if(all, [&](const schema::TypedDocument& d) {
    if (leave_out && d.id == *leave_out) return true;
    return std::any_of(added.begin(), added.end(),
                       [&](const schema::TypedDocument& a) { return a.id == d.id; });
  });
  for (const auto& d : added) all.push_back(d);
  return all;
}

std::vector<std::uint32_t> seeds() {
  if (const char* s = std::getenv("HALVEX_TEST_MERGE_SEED")) {
    return {static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10))};
  }
  return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
}

TEST(SegmentMergeProperty, MergedSegmentAnswersAsARebuild) {
  const auto schema = merge_schema();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  int merged_steps = 0;
  int steps = 0;
  for (const std::uint32_t seed : seeds()) {
    std::cout << "[ segment merge ] seed " << seed << " (HALVEX_TEST_MERGE_SEED=" << seed
              << " repeats it)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Every fourth seed has German documents among English ones: word forms then depend on
    // the document, and the merge must decline where it cannot settle them.
    const bool mixed_languages = seed % 4 == 0;
    const std::size_t id_pool = 20 + rng() % 60;
    auto random_id = [&] { return fmt::format("d{}", rng() % id_pool); };
    auto batch = [&](std::size_t n) {
      std::vector<schema::TypedDocument> docs;
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < n; ++i) {
        std::string id = random_id();
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
        docs.push_back(random_doc(rng, id, mixed_languages && rng() % 3 == 0));
      }
      return docs;
    };

    // Several segments; an id held by a later segment is deleted in the earlier ones, and a
    // few documents are deleted outright.
    index::IndexBundle bundle;
    bundle.schema = schema;
    const int initial = 1 + static_cast<int>(rng() % 3);
    auto append_segment = [&](std::vector<schema::TypedDocument> docs) {
      index::IndexSegment seg = builder::build_segment(*schema, std::move(docs));
      for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
        for (std::uint32_t d = 0; d < seg.doc_count(); ++d) {
          if (auto n = bundle.segments[s]->find_document(seg.docs.ids[d])) {
            bundle.deleted[s].add(*n);
          }
        }
      }
      Roaring deleted;
      for (std::uint32_t d = 0; d < seg.doc_count(); ++d) {
        if (rng() % 10 == 0) deleted.add(d);
      }
      bundle.segments.push_back(std::make_shared<const index::IndexSegment>(std::move(seg)));
      bundle.deleted.push_back(deleted);
    };
    for (int i = 0; i < initial; ++i) append_segment(batch(1 + rng() % 40));

    for (int step = 0; step < 8; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::optional<std::string> leave_out;
      std::vector<schema::TypedDocument> added;
      switch (rng() % 4) {
        case 0:  // delete by id
          leave_out = random_id();
          break;
        case 1:  // replace one document
          leave_out = random_id();
          added.push_back(random_doc(rng, *leave_out, mixed_languages && rng() % 2 == 0));
          break;
        default:  // import: creates and upserts
          added = batch(1 + rng() % 30);
          break;
      }

      // The reference: every live document read back, the id left out, then the new ones.
      std::vector<schema::TypedDocument> all = reference_documents(bundle, leave_out, added);
      ::testing::internal::CaptureStderr();
      const index::IndexSegment want = builder::build_segment(*schema, std::move(all));

      // Whether the merge itself answered (instead of its fallback build).
      {
        std::vector<Roaring> dropped = bundle.deleted;
        std::vector<builder::MergeSource> sources;
        for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
          for (std::uint32_t d = 0; d < bundle.segments[s]->doc_count(); ++d) {
            const std::string_view id = bundle.segments[s]->docs.ids[d];
            if ((leave_out && id == *leave_out) ||
                std::any_of(added.begin(), added.end(),
                            [&](const schema::TypedDocument& a) { return a.id == id; })) {
              dropped[s].add(d);
            }
          }
        }
        for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
          sources.push_back({bundle.segments[s].get(), &dropped[s]});
        }
        const index::IndexSegment fresh = builder::build_segment(*schema, added);
        sources.push_back({&fresh, nullptr});
        if (auto direct = builder::merge_segments(*schema, sources)) {
          ++merged_steps;
          expect_same_components(*direct, want);
        }
      }
      index::IndexSegment got =
          builder::rebuild_with_documents(*schema, bundle, leave_out, std::move(added));
      ::testing::internal::GetCapturedStderr();
      ++steps;

      expect_same_components(got, want);
      expect_same_answers(got, want, *schema, "in memory");
      const std::string rel = fmt::format("s{}/step{}", seed, step);
      index::IndexSegment loaded = save_and_load(got, *schema, scratch.path(), rel + "/merged");
      const index::IndexSegment loaded_want =
          save_and_load(want, *schema, scratch.path(), rel + "/rebuilt");
      expect_same_answers(loaded, loaded_want, *schema, "after save and load");
      expect_same_answers(loaded, want, *schema, "loaded against in memory");
      if (::testing::Test::HasFailure()) return;

      // The next bundle: the merged segment (half the time as loaded from disk), sometimes
      // followed by another segment that replaces some of its documents.
      bundle = index::IndexBundle::from_segment(rng() % 2 == 0 ? std::move(loaded) : std::move(got),
                                                schema);
      if (rng() % 3 == 0) append_segment(batch(1 + rng() % 20));
    }
  }
  std::cout << "[ segment merge ] " << merged_steps << " of " << steps
            << " steps merged without a rebuild" << std::endl;
  EXPECT_GT(merged_steps * 2, steps);
}

// Past the size from which rare typo terms are pruned, terms cross the pruning line both ways
// from one write to the next (a rare word gaining documents, a common one losing them): the
// merged typo index, which reuses the stored one's deletes, is still the rebuilt one.
TEST(SegmentMergeProperty, TypoIndexAcrossPruningIsTheRebuiltOne) {
  const auto schema = merge_schema();
  std::mt19937 rng(7);
  auto doc = [&](std::string id) {
    schema::TypedDocument d = random_doc(rng, std::move(id), false);
    // Words of a wide vocabulary, most of them held by one to four documents.
    const std::string title =
        fmt::format("w{} w{} {}", rng() % 1500, rng() % 400, kWords[rng() % std::size(kWords)]);
    const auto at = std::find(d.field_ids.begin(), d.field_ids.end(), 0);
    if (at != d.field_ids.end()) {
      d.values[static_cast<std::size_t>(at - d.field_ids.begin())] = FieldValue(title);
    } else {
      d.field_ids.insert(d.field_ids.begin(), 0);
      d.values.insert(d.values.begin(), FieldValue(title));
    }
    return d;
  };
  // With replacements and a left-out document, and with new documents only (the merge then
  // builds the typo index from the sources' frequencies).
  for (const bool replacing : {true, false}) {
    SCOPED_TRACE(replacing ? "replacing" : "appending");
    std::vector<schema::TypedDocument> first;
    for (int i = 0; i < 1200; ++i) first.push_back(doc(fmt::format("d{}", i)));
    ::testing::internal::CaptureStderr();
    index::IndexBundle bundle =
        index::IndexBundle::from_segment(builder::build_segment(*schema, std::move(first)), schema);
    int next_id = 1200;
    for (int step = 0; step < 4; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::vector<schema::TypedDocument> added;
      std::vector<std::string> ids;
      for (int i = 0; i < 300; ++i) {
        // Half replace stored documents, half are new.
        std::string id = replacing && rng() % 2 == 0 ? fmt::format("d{}", rng() % next_id)
                                                     : fmt::format("d{}", next_id++);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        ids.push_back(id);
        added.push_back(doc(id));
      }
      const std::optional<std::string> leave_out =
          replacing ? std::optional<std::string>(fmt::format("d{}", rng() % 1200)) : std::nullopt;
      const index::IndexSegment want =
          builder::build_segment(*schema, reference_documents(bundle, leave_out, added));
      index::IndexSegment got =
          builder::rebuild_with_documents(*schema, bundle, leave_out, std::move(added));
      ASSERT_GE(got.doc_count(), builder::kTypoPruneDocs);
      EXPECT_EQ(got.symspell, want.symspell);
      expect_same_components(got, want);
      if (::testing::Test::HasFailure()) break;
      bundle = index::IndexBundle::from_segment(std::move(got), schema);
    }
    ::testing::internal::GetCapturedStderr();
  }
}

// A dictionary large enough to be searched on several threads: new documents repeating
// stored values take the stored codes, in the order a rebuild gives.
TEST(SegmentMergeProperty, LargeDictionaryKeepsStoredCodes) {
  const auto schema = merge_schema();
  auto doc = [](std::string id, std::string label) {
    schema::TypedDocument d;
    d.id = std::move(id);
    d.field_ids.push_back(8);
    d.values.emplace_back(std::move(label));
    return d;
  };
  std::vector<schema::TypedDocument> first;
  for (int i = 0; i < 70'000; ++i)
    first.push_back(doc(fmt::format("d{}", i), fmt::format("L{}", i)));
  ::testing::internal::CaptureStderr();
  index::IndexSegment stored = builder::build_segment(*schema, std::move(first));
  stored.shrink_to_fit();
  const index::IndexBundle bundle = index::IndexBundle::from_segment(std::move(stored), schema);
  std::mt19937 rng(11);
  std::vector<schema::TypedDocument> added;
  for (int i = 0; i < 2'000; ++i) {
    // Stored labels from every part of the dictionary, new ones, and repeats among the new.
    std::string label = i % 3 == 0   ? fmt::format("L{}", rng() % 70'000)
                        : i % 3 == 1 ? fmt::format("N{}", i)
                                     : fmt::format("N{}", i - 1);
    added.push_back(doc(fmt::format("n{}", i), std::move(label)));
  }
  const index::IndexSegment want =
      builder::build_segment(*schema, reference_documents(bundle, std::nullopt, added));
  const index::IndexSegment got =
      builder::rebuild_with_documents(*schema, bundle, std::nullopt, std::move(added));
  ::testing::internal::GetCapturedStderr();
  expect_same_components(got, want);
}

// Batch writes saved as appended parts (the earlier parts linked, the replaced documents
// marked deleted, the new documents' segment added) load as the one segment they stand for,
// answering as a rebuild; now and then a save writes the segment whole again.
TEST(SegmentMergeProperty, AppendedSavesLoadAsTheMergedSegment) {
  const auto schema = merge_schema();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::size_t most_parts = 0;
  int whole_saves = 0;
  int masked_saves = 0;
  for (const std::uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string dir = fmt::format("{}/appended{}", scratch.path(), seed);
    const std::size_t id_pool = 150 + rng() % 200;
    auto random_id = [&] { return fmt::format("d{}", rng() % id_pool); };
    index::IndexBundle bundle = index::IndexBundle::empty(schema);
    for (int step = 0; step < 20; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::optional<std::string> leave_out;
      std::vector<schema::TypedDocument> added;
      if (step > 2 && rng() % 4 == 0) {
        leave_out = random_id();
        if (rng() % 2 == 0) added.push_back(random_doc(rng, *leave_out, false));
      } else {
        std::vector<std::string> ids;
        for (std::size_t i = 1 + rng() % (step == 0 ? 150 : 8); i > 0; --i) {
          std::string id = random_id();
          if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
          ids.push_back(id);
          added.push_back(random_doc(rng, id, false));
        }
      }
      std::vector<schema::TypedDocument> all = reference_documents(bundle, leave_out, added);
      ::testing::internal::CaptureStderr();
      const index::IndexSegment want = builder::build_segment(*schema, std::move(all));
      index::IndexBundle next =
          builder::rebuild_bundle_with_documents(schema, bundle, leave_out, std::move(added));
      ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(next.segments.size(), 1u);
      ASSERT_TRUE(persistence::persist_bundle(dir, "c", next));

      auto manifest =
          persistence::read_manifest_file(persistence::segments_dir(dir, "c") + "/manifest.bin");
      ASSERT_TRUE(manifest);
      most_parts = std::max<std::size_t>(most_parts, manifest->segment_count);
      if (step > 0 && manifest->segment_count == 1) ++whole_saves;
      // Parts that lost documents to later writes.
      if (manifest->segment_count > 1 &&
          std::any_of(manifest->deleted_per_segment_b64.begin(),
                      manifest->deleted_per_segment_b64.end(),
                      [](const std::string& b) { return b != "OjAAAAAAAAA="; })) {
        ++masked_saves;
      }

      auto loaded = persistence::load_index_bundle(dir, "c", schema);
      ASSERT_TRUE(loaded && *loaded);
      ASSERT_EQ((*loaded)->segments.size(), 1u);
      EXPECT_EQ((*loaded)->doc_count, want.doc_count());
      expect_same_answers(*(*loaded)->segments[0], want, *schema, "loaded from parts");
      if (::testing::Test::HasFailure()) return;

      // The next write starts from the loaded bundle, the saved one, or the saved one without
      // its appended record (as after an answered import).
      switch (rng() % 3) {
        case 0:
          bundle = std::move(**loaded);
          break;
        case 1:
          bundle = std::move(next);
          break;
        default:
          bundle = std::move(next);
          bundle.appended.reset();
          break;
      }
    }
  }
  std::cout << "[ segment merge ] at most " << most_parts << " parts; " << whole_saves
            << " whole saves after the first; " << masked_saves << " with deletions in parts"
            << std::endl;
  EXPECT_GT(most_parts, 2u);
  EXPECT_GT(whole_saves, 0);
  EXPECT_GT(masked_saves, 0);
}

// A delete that adds nothing is saved as a mask on the one saved part; the load must still
// give the one segment a rebuild gives, not the part with a deleted document in it.
TEST(SegmentMergeProperty, DeleteSavedAsAMaskLoadsAsOneSegment) {
  const auto schema = merge_schema();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path() + "/masked";
  std::mt19937 rng(5);
  std::vector<schema::TypedDocument> docs;
  for (int i = 0; i < 40; ++i) docs.push_back(random_doc(rng, fmt::format("d{}", i), false));
  ::testing::internal::CaptureStderr();
  index::IndexBundle bundle =
      index::IndexBundle::from_segment(builder::build_segment(*schema, docs), schema);
  ASSERT_TRUE(persistence::persist_bundle(dir, "c", bundle));
  auto saved = persistence::load_index_bundle(dir, "c", schema);
  ASSERT_TRUE(saved && *saved);
  const std::optional<std::string> gone = "d7";
  const index::IndexSegment want =
      builder::build_segment(*schema, reference_documents(**saved, gone, {}));
  index::IndexBundle next = builder::rebuild_bundle_with_documents(schema, **saved, gone, {});
  ASSERT_TRUE(persistence::persist_bundle(dir, "c", next));
  auto manifest =
      persistence::read_manifest_file(persistence::segments_dir(dir, "c") + "/manifest.bin");
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->segment_count, 1u);
  ASSERT_NE(manifest->deleted_per_segment_b64.at(0), "OjAAAAAAAAA=");  // the mask is the case

  auto loaded = persistence::load_index_bundle(dir, "c", schema);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->segments.size(), 1u);
  EXPECT_EQ((*loaded)->segments[0]->doc_count(), 39u);
  EXPECT_TRUE((*loaded)->deleted.empty() || (*loaded)->deleted[0].isEmpty());
  expect_same_answers(*(*loaded)->segments[0], want, *schema, "loaded with a mask");
}

}  // namespace
}  // namespace halvex::collection

namespace halvex::collection {
namespace {

// A batch write whose save will write the segment whole lets the previous bundle go when the
// installed segment is that bundle's documents followed by the new ones; the rollback merged
// from the installed segment then answers every query as the previous bundle. Writes that
// replace or leave out documents, or whose save appends, keep the previous bundle.
TEST(SegmentMergeProperty, BatchRollbackAnswersAsThePreviousBundle) {
  const auto schema = merge_schema();
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  int released = 0;
  int kept_for_append = 0;
  int kept_for_replace = 0;
  int rolled_back = 0;
  for (const std::uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string dir = fmt::format("{}/rollback{}", scratch.path(), seed);
    Collection c(schema, std::filesystem::path(dir));
    for (int step = 0; step < 12; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::optional<std::string> leave_out;
      std::vector<schema::TypedDocument> added;
      if (step > 1 && rng() % 4 == 0) {
        // Replacements of stored ids (and now and then one left out).
        if (rng() % 2 == 0) leave_out = fmt::format("s{}_0", rng() % step);
        for (int i = 0; i < 3; ++i) {
          added.push_back(random_doc(rng, fmt::format("s{}_{}", rng() % step, i), false));
        }
      } else {
        // New ids only: few (the save appends) or many (the save writes the segment whole).
        const std::size_t n = rng() % 2 == 0 ? 1 + rng() % 5 : 40 + rng() % 80;
        for (std::size_t i = 0; i < n; ++i) {
          added.push_back(random_doc(rng, fmt::format("s{}_{}", step, i), false));
        }
      }
      const auto count = static_cast<std::uint32_t>(added.size());
      BundlePtr previous = c.current_bundle();
      ::testing::internal::CaptureStderr();
      const index::IndexSegment want =
          builder::build_segment(*schema, live_documents(*previous, nullptr));
      c.store_bundle(
          builder::rebuild_bundle_with_documents(schema, *previous, leave_out, std::move(added)));
      ::testing::internal::GetCapturedStderr();
      const bool replaced = c.current_bundle()->doc_count != previous->doc_count + count;
      BundlePtr installed = c.current_bundle();
      BatchRollback rollback(std::move(previous));
      rollback.release_before_save(c, dir, installed, count);
      EXPECT_EQ(installed, c.current_bundle());
      if (rollback.holds_previous()) {
        if (replaced) {
          ++kept_for_replace;
        } else if (installed->appended) {
          ++kept_for_append;
        }
      } else {
        ++released;
        EXPECT_FALSE(replaced);
        EXPECT_EQ(installed->appended, nullptr);
      }
      if (rng() % 3 == 0) {
        // The save failed: the rollback is published and saved again.
        ::testing::internal::CaptureStderr();
        index::IndexBundle back = rollback.bundle();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(back.segments.size(), 1u);
        EXPECT_EQ(back.doc_count, want.doc_count());
        if (!rollback.holds_previous()) {
          ++rolled_back;
          expect_same_answers(*back.segments[0], want, *schema, "rolled back");
          if (::testing::Test::HasFailure()) return;
        }
        c.store_bundle(std::move(back));
      }
      ASSERT_TRUE(persistence::persist_bundle(dir, c.name(), *c.current_bundle()));
    }
  }
  std::cout << "[ segment merge ] rollback: " << released << " released, " << kept_for_append
            << " kept for an append, " << kept_for_replace << " kept for a replacement, "
            << rolled_back << " rolled back from the installed segment" << std::endl;
  EXPECT_GT(released, 0);
  EXPECT_GT(kept_for_append, 0);
  EXPECT_GT(kept_for_replace, 0);
  EXPECT_GT(rolled_back, 0);
}

}  // namespace
}  // namespace halvex::collection
