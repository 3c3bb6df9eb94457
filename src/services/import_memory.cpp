// Available memory from /proc/meminfo and the admission decision of bulk loads.
#include "services/import_memory.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace halvex::services {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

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
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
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
  return saturating_mul(sum > shmem ? sum - shmem : 0, 1024);
}

std::uint64_t available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return 0;
  std::ostringstream text;
  text << in.rdbuf();
  return available_memory_from_meminfo(text.str());
}

std::optional<std::string> check_import_memory_with(std::uint64_t available,
                                                    std::uint64_t payload_bytes,
                                                    std::uint64_t factor) {
  if (available == 0 || available == UINT64_MAX) return std::nullopt;
  const std::uint64_t required = saturating_mul(payload_bytes, factor);
  const std::uint64_t margin = saturating_mul(available, 70);
  if (required <= margin / 100) return std::nullopt;
  return fmt::format(
      "Insufficient memory to accept import: payload {} MB \u00d7 {}x build overhead \u2248 {} MB "
      "peak required, but only {} MB available (70% safety margin = {} MB). Delete a "
      "collection or restart.",
      payload_bytes / kMiB, factor, required / kMiB, available / kMiB, margin / (100 * kMiB));
}

std::optional<std::string> check_import_memory(std::uint64_t payload_bytes, std::uint64_t factor) {
  return check_import_memory_with(available_memory_bytes(), payload_bytes, factor);
}

}  // namespace halvex::services
