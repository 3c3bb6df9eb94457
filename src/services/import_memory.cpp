// Available memory from /proc/meminfo and the admission decision of bulk loads.
#include "services/import_memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

namespace halvex::services {
namespace {

// Admits or refuses a bulk load by weighing its estimated peak, payload bytes times a build
// factor, against 70% of the memory available. The available figure comes from an environment
// override or /proc/meminfo, and 0 stands for unknown, which admits the load. A running import can
// hold a share, and the shares add up in one process-wide total under a mutex. Growing a share
// repeats the decision with the other shares counted as taken; shrinking or destroying it gives
// its bytes back.
constexpr std::uint64_t kMiB = 1ull << 20;

// The shares of the imports in progress; the mutex makes each admission and its grant one step.
std::mutex g_admitted_mutex;
// Growth saturates, so this total can fall below the true sum of the shares; subtractions clamp
// with std::min so that it stops at zero instead of wrapping.
std::uint64_t g_admitted = 0;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::optional<std::string> memory_limit_refusal(std::uint64_t limit, std::uint64_t resident,
                                                std::uint64_t need) {
  if (limit == 0 || resident + need <= limit) return std::nullopt;
  return fmt::format("Insufficient memory: using {} MB, operation needs ~{} MB, limit is {} MB.",
                     resident / kMiB, need / kMiB, limit / kMiB);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t available_memory_from_meminfo(std::string_view text) {
  std::uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0;
  bool have_free = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves `text` empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // Parsing stops at the first non-digit, so a trailing " kB" is ignored; a line whose value is
    // no number, or overflows, is skipped.
    if (ec != std::errc() || end == rest.data()) continue;
    if (key == "MemAvailable") return saturating_mul(kib, 1024);
    if (key == "MemFree") free = kib, have_free = true;
    if (key == "Buffers") buffers = kib;
    if (key == "Cached") cached = kib;
    if (key == "SReclaimable") reclaimable = kib;
    if (key == "Shmem") shmem = kib;
  }
  if (!have_free) return 0;
  std::uint64_t sum = 0;
  for (std::uint64_t part : {free, buffers, cached, reclaimable}) {
    sum = sum > UINT64_MAX - part ? UINT64_MAX : sum + part;
  }
  // Shared memory is counted inside Cached but cannot simply be dropped, so it comes off. Free
  // 100, buffers 20, cached 300, reclaimable 30 and shmem 50 give 400 kB, or 409600 bytes.
  return saturating_mul(sum > shmem ? sum - shmem : 0, 1024);
}

std::uint64_t available_memory_bytes() {
  // Read once, on the first call: later changes to the environment have no effect. Text that is
  // not a number parses to 0 and falls through to /proc/meminfo.
  static const std::uint64_t seam = [] {
    const char* v = std::getenv("HALVEX_TEST_AVAILABLE_MEMORY_BYTES");
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : 0ull;
  }();
  if (seam != 0) return seam;
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return available_memory_from_meminfo(text.str());
}

std::optional<std::string> check_import_memory_with(std::uint64_t available,
                                                    std::uint64_t payload_bytes,
                                                    std::uint64_t factor, std::uint64_t admitted) {
  if (available == 0 || available == UINT64_MAX) return std::nullopt;
  const std::uint64_t required = saturating_mul(payload_bytes, factor);
  const std::uint64_t margin = saturating_mul(available, 70);
  // With 1000 MiB available the margin is 700 MiB. A payload of 100 MiB at factor 6 needs 600 MiB:
  // it passes with 100 MiB admitted to others and is refused with 101.
  if (saturating_add(required, admitted) <= margin / 100) return std::nullopt;
  const std::string others =
      admitted == 0 ? std::string()
                    : fmt::format(", {} MB of it admitted to imports in progress", admitted / kMiB);
  return fmt::format(
      "Insufficient memory to accept import: payload {} MB \u00d7 {}x build overhead \u2248 {} MB "
      "peak required, but only {} MB available (70% safety margin = {} MB{}). Delete a "
      "collection or restart.",
      payload_bytes / kMiB, factor, required / kMiB, available / kMiB, margin / (100 * kMiB),
      others);
}

ImportMemoryShare::~ImportMemoryShare() {
  if (bytes_ == 0) return;
  std::lock_guard lock(g_admitted_mutex);
  g_admitted -= std::min(g_admitted, bytes_);
}

// The source is left with 0 bytes, so its destructor gives nothing back and the grant is released
// once. The total does not change, hence no lock.
ImportMemoryShare::ImportMemoryShare(ImportMemoryShare&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

std::optional<std::string> ImportMemoryShare::grow_to(std::uint64_t payload_bytes,
                                                      std::uint64_t factor) {
  const std::uint64_t wanted = saturating_mul(payload_bytes, factor);
  if (wanted <= bytes_) return std::nullopt;
  // Read before taking the mutex, so other imports do not wait on the file read.
  const std::uint64_t available = available_memory_bytes();
  std::lock_guard lock(g_admitted_mutex);
  // `wanted` is the new whole share, not an increment, so this import's old share is taken out
  // first. With 500 MiB admitted, 200 of it here, growing to 300 is checked against 300 and leaves
  // a total of 600.
  const std::uint64_t others = g_admitted - std::min(g_admitted, bytes_);
  if (auto refused = check_import_memory_with(available, payload_bytes, factor, others)) {
    return refused;
  }
  g_admitted = saturating_add(others, wanted);
  bytes_ = wanted;
  return std::nullopt;
}

void ImportMemoryShare::shrink_to(std::uint64_t bytes) {
  if (bytes >= bytes_) return;
  std::lock_guard lock(g_admitted_mutex);
  g_admitted -= std::min(g_admitted, bytes_ - bytes);
  bytes_ = bytes;
}

std::uint64_t ImportMemoryShare::room(std::uint64_t factor) const {
  const std::uint64_t available = available_memory_bytes();
  if (available == 0 || available == UINT64_MAX || factor == 0) return UINT64_MAX;
  const std::uint64_t margin = saturating_mul(available, 70) / 100;
  std::lock_guard lock(g_admitted_mutex);
  const std::uint64_t others = g_admitted - std::min(g_admitted, bytes_);
  // Rounds down, so the result times `factor` still fits: margin 700 MiB, others 100 and factor 6
  // give 100 MiB. It holds only for this moment, as another import may take the room before
  // grow_to is called.
  return margin > others ? (margin - others) / factor : 0;
}

std::uint64_t import_memory_admitted() {
  std::lock_guard lock(g_admitted_mutex);
  return g_admitted;
}

std::optional<std::string> check_import_memory(std::uint64_t payload_bytes, std::uint64_t factor) {
  // Decides only: no share is taken, and imports in progress are not counted because `admitted`
  // keeps its default of 0.
  return check_import_memory_with(available_memory_bytes(), payload_bytes, factor);
}

}  // namespace halvex::services
