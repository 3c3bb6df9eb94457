// Seeded differential test: a built segment against a brute-force scan of its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "builder/build_segment.hpp"
#include "builder/partial_index.hpp"
#include "builder_fixtures.hpp"
#include "common/log_capture.hpp"
#include "index/numeric_filter_index.hpp"

namespace halvex::builder {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::field;
using testing::make_doc;
using testing::make_schema;

// Generates documents from seeded random numbers, builds segments from them and compares the
// results. The first test recomputes postings, lengths and filter sets by a plain scan of the
// input and also reads every stored document back. All three tests build the same input in two
// ways (inline or pooled, large or small chunks) and hand both segments to expect_same_segment.
// The word list mixes case variants, inflected forms, accents and numbers, so that different raw
// strings can meet in one term while staying separate filter values.
const char* const kWords[] = {"Red",    "red",  "shoes", "shoe",  "running", "runs", "Éclair",
                              "eclair", "42",   "x-ray", "naïve", "the",     "a",    "über",
                              "Blue",   "BLUE", "3.5",   "mixed", "case",    "ok"};

std::string random_text(std::mt19937& rng, int max_words) {
  // Zero words is a possible draw, so empty texts, and empty tag strings, are part of the input.
  std::uniform_int_distribution<int> len(0, max_words);
  // The distribution includes its upper bound, hence the - 1.
  std::uniform_int_distribution<std::size_t> w(0, std::size(kWords) - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) {
    s += kWords[w(rng)];
    s += (rng() % 5 == 0) ? ", " : " ";
  }
  return s;
}

// Compares the parts one by one, so a failure shows which structure differs. A failed ASSERT
// leaves only this helper; the calling test carries on.
void expect_same_segment(const index::IndexSegment& a, const index::IndexSegment& b) {
  EXPECT_EQ(a.docs, b.docs);
  EXPECT_EQ(a.inverted, b.inverted);
  // With equal sizes, finding each of a's fields in b proves that both hold the same set of
  // fields.
  ASSERT_EQ(a.string_filters.size(), b.string_filters.size());
  for (const auto& [id, sf] : a.string_filters) {
    ASSERT_TRUE(b.string_filters.contains(id));
    EXPECT_EQ(sf.values, b.string_filters.at(id).values);
    EXPECT_EQ(sf.bitmaps, b.string_filters.at(id).bitmaps);
  }
  ASSERT_EQ(a.numeric_filters.size(), b.numeric_filters.size());
  for (const auto& [id, nf] : a.numeric_filters) {
    ASSERT_TRUE(b.numeric_filters.contains(id));
    EXPECT_EQ(nf.keys, b.numeric_filters.at(id).keys);
    EXPECT_EQ(nf.bitmaps, b.numeric_filters.at(id).bitmaps);
  }
  EXPECT_EQ(a.bool_filters, b.bool_filters);
  EXPECT_EQ(a.symspell, b.symspell);
  // The FSTs are compared as raw bytes, so the two builds must agree on the encoding and not
  // merely on keys and weights.
  EXPECT_TRUE(std::ranges::equal(a.prefix_fst.bytes(), b.prefix_fst.bytes()));
  EXPECT_EQ(a.prefix_map, b.prefix_map);
  EXPECT_EQ(a.id_map, b.id_map);
  EXPECT_EQ(a.all_docs, b.all_docs);
  EXPECT_EQ(a.memory_breakdown(), b.memory_breakdown());
}

TEST(SegmentProperty, MatchesBruteForceScan) {
  auto brand = field("brand", FieldType::String);
  brand.facet = true;
  auto price = field("price", FieldType::Float64);
  price.optional = true;
  const auto schema =
      make_schema({field("title", FieldType::Text), brand, field("tags", FieldType::StringArray),
                   price, field("rating", FieldType::Int32), field("ok", FieldType::Bool)});
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    // Attaches the seed to every failure message, so the failing round can be run again alone.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::size_t n = 1 + rng() % 120;
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::pair<std::uint16_t, FieldValue>> v;
      if (rng() % 6 != 0) v.emplace_back(0, FieldValue(random_text(rng, 8)));
      // Only the first four words are used: "Red" and "red" must remain two filter values even if
      // analysis gives them the same term.
      if (rng() % 3 != 0) v.emplace_back(1, FieldValue(std::string(kWords[rng() % 4])));
      if (rng() % 2 == 0) {
        schema::OptStringList tags;
        // Zero to three elements; an empty list is a present value and must be read back as one,
        // not as a missing field.
        for (int t = static_cast<int>(rng() % 4); t > 0; --t) {
          if (rng() % 4 == 0) {
            tags.emplace_back(std::nullopt);
          } else {
            tags.emplace_back(random_text(rng, 2));
          }
        }
        v.emplace_back(2, FieldValue(std::move(tags)));
      }
      // Whole numbers from -3 to 3, so negatives, zero and repeated values all occur.
      if (rng() % 4 != 0) v.emplace_back(3, FieldValue(static_cast<double>(rng() % 7) - 3.0));
      // Rating is set in every document. The scan below dereferences it without a null check, and
      // the lookup of its filter expects it to exist.
      v.emplace_back(4, FieldValue(static_cast<std::int32_t>(rng() % 5) - 2));
      if (rng() % 3 != 0) v.emplace_back(5, FieldValue(rng() % 2 == 0));
      docs.push_back(
          make_doc("id" + std::to_string(rng() % 1000) + "_" + std::to_string(i), std::move(v),
                   rng() % 3 == 0 ? schema::Language::German : schema::Language::English));
    }
    // docs is moved into the first build, so the copy serves both the second build and the scan.
    const std::vector<schema::TypedDocument> input = docs;
    const unsigned workers = 1 + rng() % 9;
    ::testing::internal::CaptureStderr();
    // Built on the calling thread (a batch this small) and on a pool: the same segment.
    const index::IndexSegment seg = build_segment(schema, std::move(docs), std::nullopt,
                                                  std::nullopt, BuildOptions{.workers = workers});
    const index::IndexSegment pooled =
        build_segment(schema, input, std::nullopt, std::nullopt,
                      BuildOptions{.workers = workers, .inline_max_docs = 0});
    ::testing::internal::GetCapturedStderr();
    // Everything below uses a document's position in the input as its number in the segment, which
    // only makes sense if none were dropped.
    ASSERT_EQ(seg.doc_count(), n);
    expect_same_segment(seg, pooled);

    // Expected postings and lengths per searchable field.
    std::map<std::uint16_t, std::map<std::string, std::map<std::uint32_t, std::uint64_t>>> post;
    std::map<std::uint16_t, std::vector<std::uint32_t>> lengths;
    std::map<std::uint16_t, std::map<std::string, std::set<std::uint32_t>>> strings;
    std::map<std::int64_t, std::set<std::uint32_t>> rating;
    for (const schema::FieldDef& f : searchable_fields(schema)) {
      // Every searchable field starts with a zero for each document, so documents without the
      // field are expected to have length 0.
      lengths[f.field_id].assign(n, 0);
    }
    for (std::uint32_t d = 0; d < n; ++d) {
      const schema::TypedDocument& doc = input[d];
      for (const schema::FieldDef& f : searchable_fields(schema)) {
        const FieldValue* v = doc.value_of(f.field_id);
        if (v == nullptr) continue;
        std::vector<std::string> texts;
        if (const auto* s = std::get_if<std::string>(&v->v)) texts.push_back(*s);
        // Array elements are analyzed one at a time and nulls are skipped, but all of them add to
        // the same document's frequencies and length.
        if (const auto* a = std::get_if<schema::OptStringList>(&v->v)) {
          for (const auto& e : *a) {
            if (e) texts.push_back(*e);
          }
        }
        for (const std::string& t : texts) {
          // The expected terms come from analyze_field_text itself, so this scan tests counting
          // and storage, not how text is split or stemmed.
          for (const auto& term : analyze_field_text(t, schema, f, doc.language)) {
            ++post[f.field_id][term.term][d];
            // Length counts every occurrence: a term found three times adds three here and a
            // single posting above.
            ++lengths[f.field_id][d];
          }
        }
      }
      if (const FieldValue* v = doc.value_of(1)) {
        // Filter values are expected exactly as they were entered, without analysis.
        strings[1][std::get<std::string>(v->v)].insert(d);
      }
      if (const FieldValue* v = doc.value_of(2)) {
        for (const auto& e : std::get<schema::OptStringList>(v->v)) {
          if (e) strings[2][*e].insert(d);
        }
      }
      rating[std::get<std::int32_t>(doc.value_of(4)->v)].insert(d);
    }

    // A field that produced no terms in this round has no entry in post and so is not looked up in
    // the segment.
    for (const auto& [fid, terms] : post) {
      ASSERT_TRUE(seg.inverted.contains(fid)) << fid;
      const index::FrozenFieldIndex& fi = seg.inverted.at(fid);
      // Equal counts, together with finding every expected term below, rule out extra terms in the
      // segment.
      ASSERT_EQ(fi.num_terms(), terms.size());
      for (const auto& [term, by_doc] : terms) {
        const auto k = fi.find(term);
        ASSERT_TRUE(k) << term;
        const index::PostingRef p = fi.posting(*k);
        ASSERT_EQ(p.cardinality(), by_doc.size()) << term;
        std::size_t j = 0;
        for (const auto& [d, tf] : by_doc) {
          EXPECT_EQ(p.frequency(d), tf) << term << " doc " << d;
          // frequency takes a document number and frequency_at a rank. by_doc iterates in
          // ascending document order, so j stays in step with the rank.
          EXPECT_EQ(p.frequency_at(j++), tf) << term << " doc " << d;
        }
      }
      EXPECT_EQ(fi.doc_lengths, lengths[fid]);
    }
    for (const auto& [fid, values] : strings) {
      const index::StringFilterIndex& sf = seg.string_filters.at(fid);
      ASSERT_EQ(sf.values.size(), values.size());
      for (const auto& [value, ds] : values) {
        const Roaring* b = sf.get(value);
        ASSERT_NE(b, nullptr) << value;
        // The same count plus every expected member present means the two sets are equal.
        EXPECT_EQ(b->cardinality(), ds.size());
        for (std::uint32_t d : ds) EXPECT_TRUE(b->contains(d));
      }
    }
    const index::NumericFilterIndex& nf = seg.numeric_filters.at(4);
    ASSERT_EQ(nf.size(), rating.size());
    for (const auto& [value, ds] : rating) {
      // The filter is keyed by the converted value, so the lookup has to apply the same conversion
      // as the index.
      const Roaring* b = nf.get(index::numeric_filter_key(value));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->cardinality(), ds.size());
    }

    for (std::uint32_t d = 0; d < n; ++d) {
      const auto got = seg.docs.get_document(d);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->id, input[d].id);
      EXPECT_EQ(got->language, input[d].language);
      // Field ids are compared as well as values, so an absent field must stay absent instead of
      // coming back as a default.
      EXPECT_EQ(got->field_ids, input[d].field_ids) << "doc " << d;
      EXPECT_EQ(got->values, input[d].values) << "doc " << d;
      EXPECT_EQ(seg.find_document(input[d].id), d);
    }
  }
}

// Past the typo-pruning threshold, with words seen once, twice and often.
TEST(SegmentProperty, InlineAndPooledBuildsAgree) {
  const auto schema =
      make_schema({field("title", FieldType::Text), field("sku_code", FieldType::String),
                   field("tags", FieldType::StringArray)});
  std::mt19937 rng(99);
  std::vector<schema::TypedDocument> docs;
  for (std::size_t i = 0; i < 1500; ++i) {
    // 1500 draws from 3000 possible words leave many seen once and some seen a few times, which
    // gives pruning something to remove.
    std::string title = random_text(rng, 6) + " w" + std::to_string(rng() % 3000);
    schema::OptStringList tags{std::string("t") + std::to_string(i % 7), random_text(rng, 2)};
    docs.push_back(make_doc("p" + std::to_string(i), {{0, FieldValue(std::move(title))},
                                                      {1, FieldValue("SKU-" + std::to_string(i))},
                                                      {2, FieldValue(std::move(tags))}}));
  }
  ::testing::internal::CaptureStderr();
  const index::IndexSegment inline_built =
      build_segment(schema, docs, std::nullopt, std::nullopt,
                    BuildOptions{.workers = 3, .inline_max_docs = docs.size()});
  const index::IndexSegment pooled =
      build_segment(schema, docs, std::nullopt, std::nullopt, BuildOptions{.workers = 3});
  ::testing::internal::GetCapturedStderr();
  // Without this, two empty vocabularies would agree and the comparison would prove nothing about
  // typo terms.
  EXPECT_GT(inline_built.symspell.terms.size(), 0u);
  expect_same_segment(inline_built, pooled);
}

// Left to choose, build_segment cuts a small batch into chunks of at least kMinChunkDocs (one
// chunk up to that size, then fewer chunks than workers, the last one shorter): the same
// segment as one chunk per worker.
TEST(SegmentProperty, SmallBatchChunkingMatchesOneChunkPerWorker) {
  const auto schema =
      make_schema({field("title", FieldType::Text), field("sku_code", FieldType::String),
                   field("tags", FieldType::StringArray), field("rating", FieldType::Int32)});
  std::mt19937 rng(7);
  // The first size is the largest that still fits in one chunk; the other two go beyond it.
  for (const std::size_t n : {kMinChunkDocs, kMinChunkDocs * 2 + 188, kMinChunkDocs * 3 + 100}) {
    std::vector<schema::TypedDocument> docs;
    for (std::size_t i = 0; i < n; ++i) {
      std::string title = random_text(rng, 6) + " w" + std::to_string(rng() % 5000);
      schema::OptStringList tags{random_text(rng, 2), "t" + std::to_string(rng() % 900)};
      docs.push_back(
          make_doc("p" + std::to_string(i),
                   {{0, FieldValue(std::move(title))},
                    {1, FieldValue("SKU-" + std::to_string(rng() % 400))},
                    {2, FieldValue(std::move(tags))},
                    {3, FieldValue(static_cast<std::int32_t>(rng() % 9))}},
                   rng() % 4 == 0 ? schema::Language::German : schema::Language::English));
    }
    // Stays empty if no matching event is logged, and then the check on the one-chunk size fails,
    // because a number never prints as an empty string.
    std::string chunk;
    index::IndexSegment chosen;
    {
      // The inner block limits the capture to the build under test, so the event read here cannot
      // come from the second build.
      log::LogCapture capture;
      chosen = build_segment(schema, docs);
      const auto partial = capture.find("partial build");
      if (!partial.empty()) chunk = partial[0].field("chunk");
    }
    const index::IndexSegment per_worker =
        build_segment(schema, docs, std::nullopt, std::nullopt,
                      BuildOptions{.workers = 8, .inline_max_docs = 0, .min_chunk_docs = 1});
    if (n <= kMinChunkDocs) {
      // At this size the logged chunk must cover the whole batch. For the larger sizes only the
      // resulting segments are compared.
      EXPECT_EQ(chunk, std::to_string(n));
    }
    EXPECT_EQ(chosen.doc_count(), n);
    expect_same_segment(chosen, per_worker);
  }
}

}  // namespace
}  // namespace halvex::builder
