// The index memory sampler.
#include "index/memory_sampler.hpp"

#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>

namespace halvex::index {
namespace {

// Gauges take signed values. A figure of 2^63 or more would turn negative in a plain cast, so it
// is held at the largest signed value.
std::int64_t gauge_value(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

struct BitmapFigures {
  std::uint64_t dense_count = 0;
  std::uint64_t sparse_count = 0;
  std::uint64_t dense_bytes = 0;
  std::uint64_t sparse_bytes = 0;
};

// Sums over the segments that have dense bitmaps. Dense bytes count the words in use, not their
// capacity, and sparse bytes are serialised sizes, so these figures differ from gpu_bitmap_bytes
// in the memory breakdown.
BitmapFigures bitmap_figures(const IndexBundle& bundle) {
  BitmapFigures f;
  for (const auto& segment : bundle.segments) {
    if (!segment || !segment->dense_bitmaps) continue;
    const DenseBitmaps& d = *segment->dense_bitmaps;
    f.dense_count += d.dense_terms.size();
    f.sparse_count += d.sparse_terms.size();
    f.dense_bytes += 8 * std::uint64_t{d.words.size()};
    for (const auto& [key, bitmap] : d.sparse_terms) f.sparse_bytes += bitmap.getSizeInBytes(true);
  }
  return f;
}

}  // namespace

std::optional<std::uint64_t> resident_memory_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "rb");
  if (file == nullptr) return std::nullopt;
  // One byte more than is read, so the terminator fits even after a full 128-byte read.
  char buf[129];
  const std::size_t n = std::fread(buf, 1, 128, file);
  std::fclose(file);
  buf[n] = '\0';
  // The second white-space separated number: resident pages.
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < n && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n')) ++i;
  };
  // Skips the first number to reach the second. For "1200 350 80" the parse below yields 350
  // pages, or 1433600 bytes.
  skip_space();
  while (i < n && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n') ++i;
  skip_space();
  std::uint64_t pages = 0;
  std::size_t digits = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i, ++digits) {
    // Checked before multiplying: at or below this limit, ten times the value plus a digit of 9
    // still fits.
    if (pages > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    pages = pages * 10 + static_cast<std::uint64_t>(buf[i] - '0');
  }
  // The number must have a digit and end at white space or at the end of the data, so "35x" is
  // rejected, not read as 35.
  if (digits == 0 || (i < n && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\n')) {
    return std::nullopt;
  }
  if (pages > std::numeric_limits<std::uint64_t>::max() / 4096) return std::nullopt;
  return pages * 4096;
}

void sample_index_memory(const observability::Metrics& metrics, const CollectionSource& source,
                         const std::function<std::optional<std::uint64_t>()>& resident) {
  // A missing callback and a failed reading both publish 0, so a zero here means unknown.
  metrics.memory_resident_bytes.set(gauge_value(resident ? resident().value_or(0) : 0));
  std::uint64_t dense_total = 0;
  // A null source counts as no collections. The returned list lives until the loop ends, and its
  // shared pointers keep each bundle alive while it is measured.
  for (const SampledCollection& c : source ? source() : std::vector<SampledCollection>{}) {
    // With no bundle, none of this collection's gauges is set in this pass.
    if (!c.bundle) continue;
    const observability::CollectionLabels labels{c.name};
    metrics.collection_documents->get_or_create(labels).set(
        gauge_value(c.bundle->segment_doc_count()));
    if (c.overlay) {
      metrics.overlay_documents->get_or_create(labels).set(gauge_value(c.overlay->documents));
      metrics.overlay_tombstones->get_or_create(labels).set(gauge_value(c.overlay->tombstones));
    }
    const IndexMemoryBreakdown m = c.bundle->memory_breakdown();
    const auto fields = m.named_fields();
    // The first 13 fields in order; gpu_bitmap_bytes and reference_bytes get no series.
    for (std::size_t i = 0; i < std::size(kIndexMemoryComponents); ++i) {
      // Label i must describe field i: position 2 is "inverted" here and inverted_bytes in
      // named_fields.
      metrics.index_memory_bytes
          ->get_or_create(observability::IndexMemoryLabels{c.name, kIndexMemoryComponents[i]})
          .set(gauge_value(fields[i].second));
    }
    const BitmapFigures b = bitmap_figures(*c.bundle);
    metrics.bitmap_dense_count->get_or_create(labels).set(gauge_value(b.dense_count));
    metrics.bitmap_sparse_count->get_or_create(labels).set(gauge_value(b.sparse_count));
    metrics.bitmap_dense_bytes->get_or_create(labels).set(gauge_value(b.dense_bytes));
    metrics.bitmap_sparse_bytes->get_or_create(labels).set(gauge_value(b.sparse_bytes));
    dense_total += b.dense_bytes;
  }
  // Set once, after the loop, as a sum over all collections; it drops to 0 when there are none.
  metrics.gpu_vram_allocated_bytes.set(gauge_value(dense_total));
}

void run_index_memory_sampler(std::shared_ptr<const observability::Metrics> metrics,
                              CollectionSource source, std::stop_token stop,
                              std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  // The first pass runs at once. A stop request is noticed between passes, so a pass under way
  // finishes. The wait starts after the pass, so a 200 ms pass with a 5 s period puts 5.2 s
  // between starts.
  while (!stop.stop_requested()) {
    sample_index_memory(*metrics, source);
    // wait_until on the steady clock: a spurious wake-up resumes for the time that remains.
    const auto until = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(mu);
    // The predicate is always false, so the deadline or a stop request ends the wait; the mutex is
    // there because the wait needs a lock and guards no data.
    cv.wait_until(lock, stop, until, [] { return false; });
  }
}

}  // namespace halvex::index
