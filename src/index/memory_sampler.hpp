// The index memory sampler: every 5 seconds it refreshes the resident-memory gauge and, for
// every live collection, the document, overlay, index-memory and dense-bitmap gauges.
//
// The sampler knows collections only through a CollectionSource callback, so the collection
// registry can plug in from above without this module depending on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "index/index_bundle.hpp"
#include "observability/metrics.hpp"

namespace halvex::index {

// Counts of a realtime collection's overlay snapshot.
struct OverlayFigures {
  std::uint64_t documents = 0;
  std::uint64_t tombstones = 0;
};

// One collection as the sampler sees it during one pass.
struct SampledCollection {
  std::string name;
  std::shared_ptr<const IndexBundle> bundle;  // the current snapshot
  std::optional<OverlayFigures> overlay;      // realtime collections only
};

// Yields the live collections at the moment of the call, in the registry's order. Called on
// the sampler thread; must not block on writers.
using CollectionSource = std::function<std::vector<SampledCollection>()>;

// The resident set size of the process in bytes from /proc/self/statm (second number × 4096),
// or nullopt when it cannot be read or parsed.
std::optional<std::uint64_t> resident_memory_bytes();

// The component label values of halvex_index_memory_bytes, in the order they are set.
inline constexpr const char* kIndexMemoryComponents[] = {
    "total", "docs",   "inverted",        "string_filter", "numeric_filter", "bool_filter", "sort",
    "geo",   "vector", "all_docs_bitmap", "symspell",      "prefix",         "id_map"};

// One pass: the resident gauge, then every collection's gauges. Memory and bitmap figures are
// summed over every segment of a bundle; halvex_collection_documents is the sum of the
// segments' document counts. `resident` supplies the resident figure (tests pass their own).
void sample_index_memory(
    const observability::Metrics& metrics, const CollectionSource& source,
    const std::function<std::optional<std::uint64_t>()>& resident = resident_memory_bytes);

// The sampler thread's body: a pass every `period` on the monotonic clock until `stop` is
// requested (start-up never requests it; tests do).
void run_index_memory_sampler(std::shared_ptr<const observability::Metrics> metrics,
                              CollectionSource source, std::stop_token stop,
                              std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace halvex::index
