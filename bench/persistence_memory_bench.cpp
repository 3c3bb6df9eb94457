// Where a built segment's memory goes: the heap bytes each structure really holds (glibc's
// in-use bytes around a copy of that structure alone) beside IndexMemoryBreakdown's estimate,
// the segment's live bytes straight from the build against its packed copy, and the highest
// in-use bytes while the segment is saved.
//
//   build/release/bench/persistence_memory_bench [documents]      (default 250000)
//
// Documents come from bench/catalogue_gen.hpp (the product catalogue of the builder benches).
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "builder/build_segment.hpp"
#include "builder/segment_merge.hpp"
#include "catalogue_gen.hpp"
#include "common/log_capture.hpp"
#include "index/index_bundle.hpp"
#include "index/index_segment.hpp"
#include "index/memory_breakdown.hpp"
#include "persistence/segment_save.hpp"

namespace {

using halvex::index::IndexSegment;

// Weighs one segment by differences: the heap in use, main arenas and mapped blocks together, is
// read before and after a structure is copied, packed or freed. main() builds the segment,
// compares each part with its estimate, prints index statistics, saves it while a thread watches
// resident memory, then frees it. Last it repeats the weighing on a segment produced by a merge.
// Each reading covers the whole process, so the order of allocations, frees and readings decides
// what a difference means.
std::int64_t in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

// Resident bytes of the process (the save's archive buffers are mappings of their own).
std::int64_t resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f != nullptr) {
    // Both numbers must parse, since the resident count is the second one. If the file cannot be
    // opened or read as expected, the result is 0.
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return static_cast<std::int64_t>(rss) * 4096;
}

double mb(std::int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The heap bytes a copy of `part` takes.
template <class T>
std::int64_t copied_bytes(const T& part) {
  const std::int64_t before = in_use();
  // The copy lives until the return expression has been evaluated, so its bytes are still in the
  // second reading. Nothing else may allocate in between, or it would be charged to this part.
  const T copy = part;
  return in_use() - before;
}

void row(const char* name, std::uint64_t estimate, std::int64_t real) {
  std::printf("%-16s %10.1f %10.1f\n", name, mb(static_cast<std::int64_t>(estimate)), mb(real));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that does not start with a number parses as 0 documents.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 250000;
  halvex::log::LogCapture capture("warn");
  const auto schema = halvex::bench::CatalogueGenerator::schema();
  auto docs = halvex::bench::CatalogueGenerator(7).documents(n);
  // Read while the documents are still held, as the reference for the difference taken after the
  // build.
  const std::int64_t with_docs = in_use();
  IndexSegment seg = halvex::builder::build_segment(schema, std::move(docs));
  // Lets go of whatever the moved-from vector still holds, so that the next reading has the
  // segment without its input.
  docs = {};
  const std::int64_t start = with_docs - in_use();  // the typed documents less the segment
  malloc_trim(0);
  const std::int64_t before_build_free = in_use();
  const auto m = seg.memory_breakdown();

  std::printf("%zu documents; MB (estimate, copy)\n", n);
  row("docs", m.docs_bytes, copied_bytes(seg.docs));
  row("inverted", m.inverted_bytes, copied_bytes(seg.inverted));
  row("string_filter", m.string_filter_bytes, copied_bytes(seg.string_filters));
  row("numeric_filter", m.numeric_filter_bytes, copied_bytes(seg.numeric_filters));
  row("bool_filter", m.bool_filter_bytes, copied_bytes(seg.bool_filters));
  row("sort", m.sort_bytes, copied_bytes(seg.sort_indexes));
  row("symspell", m.symspell_bytes, copied_bytes(seg.symspell));
  // The estimate covers the prefix structures as one figure, so the two copies are added to match
  // it.
  row("prefix", m.prefix_bytes, copied_bytes(seg.prefix_fst) + copied_bytes(seg.prefix_map));
  row("id_map", m.id_map_bytes, copied_bytes(seg.id_map));
  row("all_docs", m.all_docs_bitmap_bytes, copied_bytes(seg.all_docs));
  const std::int64_t packed_start = in_use();
  const auto t0 = std::chrono::steady_clock::now();
  auto packed = seg.packed_copy();
  const double pack_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // Taken while the packed copy is alive and before the comparison.
  const std::int64_t packed_bytes = in_use() - packed_start;
  // The packed sizes are only worth printing if the copy holds the same data, so a difference in
  // documents or inverted index ends the run with status 1.
  if (!packed || !(packed->docs == seg.docs) || !(packed->inverted == seg.inverted)) {
    std::printf("packed copy differs\n");
    return 1;
  }
  row("total", m.total_bytes, packed_bytes);
  std::printf("packed copy %.0f ms\n", pack_ms);
  // Frees the copy so that it does not weigh on the save and the later readings.
  packed.reset();

  // The shapes the compact forms would exploit.
  for (const auto& [id, f] : seg.inverted) {
    std::uint64_t postings = 0, ones = 0, bitmap_terms = 0, max_length = 0;
    for (std::size_t t = 0; t < f.posting_count(); ++t) {
      const auto ref = f.posting(t);
      // Inside this loop n is the number of documents of one term and hides the document count of
      // main().
      const std::uint64_t n = ref.cardinality();
      postings += n;
      if (ref.bitmap() != nullptr) ++bitmap_terms;
      // Visits every posting, so this statistic takes time proportional to the size of the index.
      for (std::size_t k = 0; k < n; ++k) ones += ref.frequency_at(k) == 1 ? 1 : 0;
    }
    for (const std::uint32_t l : f.doc_lengths) max_length = std::max<std::uint64_t>(max_length, l);
    std::printf(
        "inverted field %u: %zu terms (%llu as bitmaps), %llu postings, %.1f%% of "
        "frequencies 1, longest document %llu words\n",
        static_cast<unsigned>(id), f.terms.size(), static_cast<unsigned long long>(bitmap_terms),
        static_cast<unsigned long long>(postings),
        100.0 * ones / std::max<std::uint64_t>(postings, 1),
        static_cast<unsigned long long>(max_length));
  }
  for (const auto& [id, f] : seg.numeric_filters) {
    std::uint64_t docs_in = 0;
    // Sums over keys: a document listed under three keys counts three times.
    for (const Roaring& b : f.bitmaps) docs_in += b.cardinality();
    std::printf("numeric filter field %u: %zu keys over %llu documents\n",
                static_cast<unsigned>(id), f.keys.size(), static_cast<unsigned long long>(docs_in));
  }

  // The save: resident bytes sampled every 5 ms above those before it (after a trim).
  {
    const auto dir = std::filesystem::temp_directory_path() / "halvex-memory-bench";
    // Leftovers of an earlier run would otherwise be added to the file sizes below.
    std::filesystem::remove_all(dir);
    std::atomic<bool> done{false};
    std::int64_t highest = 0;
    // Gives free heap pages back first. If they stayed resident, the save could reuse them and its
    // growth would read too low.
    malloc_trim(0);
    const std::int64_t base = resident();
    std::thread sampler([&] {
      while (!done) {
        // Only the sampler writes highest, and main() reads it after join(), so it needs no
        // atomic. A peak shorter than the 5 ms between samples can be missed.
        highest = std::max(highest, resident() - base);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto s0 = std::chrono::steady_clock::now();
    auto saved = halvex::persistence::save_segment(dir.string(), "c/seg", seg);
    // Taken before the sampler is stopped, so that its last sleep is not counted as save time.
    const double save_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
    done = true;
    sampler.join();
    // The saved files (LZ4-compressed archives, raw posting files) by component.
    std::map<std::string, std::uint64_t> disk;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(e.path(), dir).string();
      // Everything under a path with "columnstore" is one entry, and this test comes first, so a
      // field_ file in there is not counted as inverted. Other files are summed by file name
      // across directories.
      std::string key = rel.find("columnstore") != std::string::npos ? "columnstore"
                                                                     : e.path().filename().string();
      if (key.starts_with("field_")) key = "inverted";
      disk[key] += e.file_size();
    }
    for (const auto& [name, bytes] : disk) {
      std::printf("on disk %-22s %8.1f MB\n", name.c_str(), mb(static_cast<std::int64_t>(bytes)));
    }
    std::filesystem::remove_all(dir);
    if (!saved) {
      std::printf("save failed: %s\n", saved.error().message.c_str());
      return 1;
    }
    std::printf("save %.0f ms, resident up to %.1f MB above the segment\n", save_ms, mb(highest));
  }
  // The segment as the build left it: its live bytes are what freeing it gives back.
  const std::int64_t live_start = in_use();
  // Assigning an empty segment frees the old contents; the drop from live_start is what the built
  // segment held.
  seg = IndexSegment();
  std::printf("built segment live %.1f MB (typed documents less segment %.1f MB, in use %.1f)\n",
              mb(live_start - in_use()), mb(start), mb(before_build_free));

  // The same documents in two imports: the second merges into the first's segment.
  auto shared = std::make_shared<const halvex::schema::Schema>(schema);
  auto first = halvex::bench::CatalogueGenerator(7).documents(n);
  // Moves the second half out instead of copying it. With n = 5 the first import has 2 documents
  // and the second has 3.
  std::vector<halvex::schema::TypedDocument> second(std::make_move_iterator(first.begin() + n / 2),
                                                    std::make_move_iterator(first.end()));
  // Drops the moved-from tail, which would otherwise be built into the first segment as emptied
  // documents.
  first.resize(n / 2);
  const auto bundle = halvex::index::IndexBundle::from_segment(
      halvex::builder::build_segment(schema, std::move(first)), shared);
  const std::int64_t merge_start = in_use();
  IndexSegment merged =
      halvex::builder::rebuild_with_documents(schema, bundle, std::nullopt, std::move(second));
  // A net change: the reading before the merge already contains the second half's documents, so
  // this can be lower than the merged segment's own size. That size is found below by freeing it.
  const std::int64_t merged_live = in_use() - merge_start;
  const std::int64_t packed_before = in_use();
  auto merged_copy = merged.packed_copy();
  const std::int64_t merged_packed = in_use() - packed_before;
  merged_copy.reset();
  const auto merged_estimate = merged.memory_breakdown().total_bytes;
  // Read after the packed copy is gone, so that the difference belongs to the merged segment
  // alone.
  const std::int64_t drop_start = in_use();
  merged = IndexSegment();
  std::printf(
      "merged segment: live %.1f MB, packed %.1f MB, estimate %.1f MB (in use %+.1f MB over the "
      "merge)\n",
      mb(drop_start - in_use()), mb(merged_packed), mb(merged_estimate), mb(merged_live));
  return 0;
}
