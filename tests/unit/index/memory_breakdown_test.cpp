// The bitmap estimate R(b), IndexSegment::memory_breakdown and the memory sampler.
#include "index/memory_breakdown.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "index/index_bundle.hpp"
#include "index/memory_sampler.hpp"
#include "vector/vector_index.hpp"

namespace halvex::index {
namespace {

// Pins down the memory estimate from single bitmaps up to whole bundles, then runs the sampler
// that publishes such figures as gauges. The bitmap estimate is the base: its results for {7} (63)
// and for an empty bitmap (64) return as terms in the component sums. Segment breakdowns add up to
// bundle breakdowns, and one sampler pass reads a list of collections and sets gauges for each.
// The last test runs passes on a thread until it is stopped.
Roaring bits(std::initializer_list<std::uint32_t> v) { return Roaring(v.size(), v.begin()); }

TEST(BitmapEstimate, Cases) {
  // Both bitmaps hold the same 65536 values, the range end being exclusive. Only the container
  // form differs, which shows that the estimate depends on it: 8248 against 55.
  Roaring all;
  all.addRange(0, 65536);
  all.removeRunCompression();  // one bitmap container
  Roaring runs;
  runs.addRange(0, 65536);
  runs.runOptimize();  // one run container of one run
  const Roaring sparse_far = bits({0, 131072});
  // The table keeps references, so every bitmap is a named local that outlives it.
  struct Case {
    const char* name;
    const Roaring& bitmap;
    std::uint64_t want;
  };
  const Roaring empty;
  const Roaring seven = bits({7});
  // For 0 and 131072 the blocks are 0, 1 and 2, and the unused middle one counts too: 3 * 40 =
  // 120, plus 1.3 * 28 = 36.4 rounded down to 36.
  const Case cases[] = {
      {"empty", empty, 64},
      {"single value 7", seven, 63},                             // 40 + floor(1.3 * 18)
      {"0..65535 bitmap container", all, 8248},                  // 40 + 8208
      {"0..65535 run container", runs, 40 + 15},                 // S = 1 + 4 + 4 + 6 = 15; dense
      {"0 and 131072 span three blocks", sparse_far, 120 + 36},  // S = 8 + 16 + 4
  };
  for (const Case& c : cases) EXPECT_EQ(bitmap_estimate_bytes(c.bitmap), c.want) << c.name;
  // A bitmap that lost its last value must cost the same as one that never had any.
  Roaring emptied = bits({5});
  emptied.remove(5);
  EXPECT_EQ(bitmap_estimate_bytes(emptied), 64u);
}

TEST(MemoryBreakdown, EmptySegment) {
  const IndexSegment s = IndexSegment::empty();
  const IndexMemoryBreakdown m = s.memory_breakdown();
  EXPECT_EQ(m.docs_bytes, 80u);
  EXPECT_EQ(m.all_docs_bitmap_bytes, 64u);
  // One 32-bit offset, the leading 0 that even an empty list keeps.
  EXPECT_EQ(m.symspell_bytes, 4u);
  EXPECT_EQ(m.gpu_bitmap_bytes, 0u);
  // The size is asked of the automaton itself, since its encoded form takes bytes even without
  // words.
  EXPECT_EQ(m.prefix_bytes, s.prefix_fst.bytes().size());
  for (auto v :
       {m.inverted_bytes, m.string_filter_bytes, m.numeric_filter_bytes, m.bool_filter_bytes,
        m.sort_bytes, m.geo_bytes, m.vector_bytes, m.id_map_bytes, m.reference_bytes}) {
    EXPECT_EQ(v, 0u);
  }
  // 512 is a fixed amount for each segment on top of its components.
  EXPECT_EQ(m.total_bytes, 512 + 80 + 64 + 4 + m.prefix_bytes);
  const auto named = m.named_fields();
  // The order of the named fields matters, because callers read them by position.
  EXPECT_EQ(named[0].first, "total_bytes");
  EXPECT_EQ(named[14].first, "reference_bytes");
}

TEST(MemoryBreakdown, ComponentRules) {
  IndexSegment s = IndexSegment::empty();
  // Each {7} bitmap costs 63 bytes by the estimate above, which keeps the sums below easy to
  // check.
  s.string_filters[0] = StringFilterIndex{{"ab", "c"}, {bits({7}), bits({7})}};
  s.numeric_filters[1] = NumericFilterIndex{{1, 2}, {bits({7}), Roaring()}};
  s.bool_filters[2] = BoolFilterIndex{bits({7}), Roaring()};
  std::vector<std::pair<std::string, TermPostings>> terms;
  terms.emplace_back("term", TermPostings::from_pairs({{7, 1}}));
  s.inverted[3] = FrozenFieldIndex::build(std::move(terms), std::vector<std::uint32_t>(8, 1));
  // Trimming here and below removes spare capacity, so the expected bytes follow from the element
  // counts alone.
  s.inverted[3].doc_lengths.shrink_to_fit();
  s.prefix_map = PrefixMap{{"runs"}, {"run"}};
  s.id_map.doc_numbers = {0};
  s.id_map.doc_numbers.shrink_to_fit();
  s.id_map.ids.push_back("abc");
  DenseBitmaps dense;
  dense.words = {1, 2};
  dense.words.shrink_to_fit();
  dense.dense_terms["ab"] = 1;
  dense.sparse_terms["xyz"] = bits({7});
  s.dense_bitmaps = dense;
  auto vec = std::make_shared<VectorIndex>();
  vec->dim = 2;
  // Six floats of dimension 2 make three vectors. Layer 0 links all three with two neighbours
  // each, and layer 1 has a single node.
  vec->vectors = {1, 2, 3, 4, 5, 6};
  vec->graph.layers.resize(2);
  vec->graph.layers[0].neighbours = {1, 2, 0, 2, 0, 1};
  vec->graph.layers[0].counts = {2, 2, 2};
  vec->graph.layers[1].neighbours = {0};
  vec->graph.layers[1].counts = {1};
  vec->codes = std::vector<std::uint8_t>(64);  // quantiser output is not counted
  s.vectors[4] = vec;

  const auto m = s.memory_breakdown();
  // Floats and neighbour numbers take 4 bytes and counts take 2: 24 + 30 + 6 = 60. The 64 code
  // bytes add nothing.
  EXPECT_EQ(m.vector_bytes, 4 * 6 + (4 * 6 + 2 * 3) + (4 * 1 + 2 * 1));
  // A string costs 16 bytes plus its length, and each value adds its bitmap: 18 + 17 + 126 = 161.
  EXPECT_EQ(m.string_filter_bytes, (16 + 2) + (16 + 1) + 63 + 63);
  // Each key adds 72 bytes to its bitmap, and the empty bitmap of key 2 still costs 64, giving
  // 271.
  EXPECT_EQ(m.numeric_filter_bytes, 63 + 72 + 64 + 72);
  EXPECT_EQ(m.bool_filter_bytes, 63 + 64);
  // One term string, its bitmap, one 16-bit frequency and eight 32-bit document lengths: 20 + 63 +
  // 2 + 32 = 117.
  EXPECT_EQ(m.inverted_bytes, (16 + 4) + 63 + 2 + 4 * 8);
  EXPECT_EQ(m.prefix_bytes, s.prefix_fst.bytes().size() + (16 + 4) + (16 + 3));
  EXPECT_EQ(m.id_map_bytes, (16 + 3) + 4);
  // A fixed 128, two 64-bit words, then key length plus 12 for the dense term and key length plus
  // bitmap plus 8 for the sparse one: 128 + 16 + 14 + 74 = 232.
  EXPECT_EQ(m.gpu_bitmap_bytes, 128 + 16 + (2 + 12) + (3 + 63 + 8));
}

TEST(MemoryBreakdown, BundleSumsEverySegment) {
  auto schema = std::make_shared<const schema::Schema>();
  IndexBundle b = IndexBundle::empty(schema);
  b.segments.push_back(std::make_shared<const IndexSegment>(IndexSegment::empty()));
  // The deletion list grows with the segment list so that each segment keeps its own bitmap.
  b.deleted.emplace_back();
  const auto one = IndexSegment::empty().memory_breakdown();
  const auto two = b.memory_breakdown();
  // The fixed 512 bytes are counted once per segment, so two segments give exactly double.
  EXPECT_EQ(two.total_bytes, 2 * one.total_bytes);
  EXPECT_EQ(two.docs_bytes, 160u);
}

std::int64_t gauge(const observability::GaugeFamily<observability::CollectionLabels>& family,
                   const std::string& collection) {
  // The lookup is not const because it may add the series asked for. Asking for a label can
  // therefore change the size of the family.
  return const_cast<observability::GaugeFamily<observability::CollectionLabels>&>(family)
      .get_or_create({collection})
      .get();
}

// Sets only what the sampler test reads. With dense on, each segment gets three 64-bit words, one
// dense term and one sparse term.
std::shared_ptr<const IndexBundle> bundle_of(std::vector<std::uint32_t> doc_counts, bool dense) {
  auto b = std::make_shared<IndexBundle>();
  for (std::uint32_t n : doc_counts) {
    IndexSegment s;
    s.docs.doc_count = n;
    s.all_docs = all_docs_bitmap(n);
    if (dense) {
      DenseBitmaps d;
      d.words = {1, 2, 3};
      d.dense_terms["a"] = 0;
      d.sparse_terms["b"] = bits({1, 2});
      s.dense_bitmaps = d;
    }
    b->segments.push_back(std::make_shared<const IndexSegment>(std::move(s)));
    b->deleted.emplace_back();
  }
  return b;
}

TEST(MemorySampler, OnePassSetsEveryGauge) {
  observability::Metrics metrics;
  const auto realtime = bundle_of({3, 4}, true);
  const auto batch = bundle_of({5}, false);
  CollectionSource source = [&] {
    // The overlay figures are documents, then tombstones. A collection without them gets no
    // overlay series.
    return std::vector<SampledCollection>{{"rt", realtime, OverlayFigures{7, 2}},
                                          {"batch", batch, std::nullopt}};
  };
  // The resident memory reader is passed in, so the test can fix its answer.
  sample_index_memory(metrics, source, [] { return std::optional<std::uint64_t>(12288); });
  EXPECT_EQ(metrics.memory_resident_bytes.get(), 12288);
  EXPECT_EQ(gauge(*metrics.collection_documents, "rt"), 7);  // both segments
  EXPECT_EQ(gauge(*metrics.collection_documents, "batch"), 5);
  EXPECT_EQ(gauge(*metrics.overlay_documents, "rt"), 7);
  EXPECT_EQ(gauge(*metrics.overlay_tombstones, "rt"), 2);
  // Checked by size and not by asking for "batch", since that lookup could create the very series
  // that must be absent.
  EXPECT_EQ(metrics.overlay_documents->size(), 1u);  // the batch collection gets no series
  EXPECT_EQ(gauge(*metrics.bitmap_dense_count, "rt"), 2);
  EXPECT_EQ(gauge(*metrics.bitmap_sparse_count, "rt"), 2);
  // Two segments with three words of 8 bytes each.
  EXPECT_EQ(gauge(*metrics.bitmap_dense_bytes, "rt"), 2 * 24);
  // Sparse bitmaps are published at their portable serialised size, not at the estimate used in
  // the breakdown.
  EXPECT_EQ(gauge(*metrics.bitmap_sparse_bytes, "rt"),
            2 * static_cast<std::int64_t>(bits({1, 2}).getSizeInBytes(true)));
  EXPECT_EQ(gauge(*metrics.bitmap_dense_bytes, "batch"), 0);
  // The sum of dense bytes over both collections, 48 + 0.
  EXPECT_EQ(metrics.gpu_vram_allocated_bytes.get(), 48);

  const auto want = realtime->memory_breakdown();
  const auto named = want.named_fields();
  EXPECT_EQ(metrics.index_memory_bytes->size(), 2 * std::size(kIndexMemoryComponents));
  // Component i is compared with named field i, so the two lists must keep the same order.
  for (std::size_t i = 0; i < std::size(kIndexMemoryComponents); ++i) {
    EXPECT_EQ(metrics.index_memory_bytes->get_or_create({"rt", kIndexMemoryComponents[i]}).get(),
              static_cast<std::int64_t>(named[i].second))
        << kIndexMemoryComponents[i];
  }

  // Unreadable resident memory reads 0.
  sample_index_memory(metrics, source, [] { return std::optional<std::uint64_t>(); });
  // The earlier 12288 has to be overwritten, or a failed reading would leave a stale figure.
  EXPECT_EQ(metrics.memory_resident_bytes.get(), 0);
}

TEST(MemorySampler, ResidentMemoryOfThisProcess) {
  const auto rss = resident_memory_bytes();
  ASSERT_TRUE(rss.has_value());
  EXPECT_GT(*rss, 0u);
  // Resident memory is counted in whole pages, so the figure has to be a multiple of 4096 bytes.
  EXPECT_EQ(*rss % 4096, 0u);
}

TEST(MemorySampler, ThreadRunsPassesUntilStopped) {
  auto metrics = std::make_shared<observability::Metrics>();
  // The sampler thread writes the counter while this thread polls it, so it must be atomic. It and
  // the source are declared outside the inner scope because the thread uses them until it is
  // joined.
  std::atomic<int> passes{0};
  CollectionSource source = [&] {
    ++passes;
    return std::vector<SampledCollection>{};
  };
  {
    std::jthread t([&](std::stop_token stop) {
      // The short interval lets three passes finish quickly; the stop token comes from the
      // jthread, whose destructor requests the stop.
      run_index_memory_sampler(metrics, source, stop, std::chrono::milliseconds(1));
    });
    while (passes.load() < 3) std::this_thread::yield();
  }  // request_stop + join
  EXPECT_GE(passes.load(), 3);
  // No reader is passed to the thread, so this figure is the real memory of the process.
  EXPECT_GT(metrics->memory_resident_bytes.get(), 0);
}

}  // namespace
}  // namespace halvex::index
