// resident_memory_bytes, purge_allocator_caches.
#include "collection/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

#include "common/allocator.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace halvex::collection {

std::optional<std::uint64_t> parse_statm_resident(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t i = 0;
  std::string_view words[2];
  for (int w = 0; w < 2; ++w) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (start == i) return std::nullopt;
    words[w] = text.substr(start, i - start);
  }
  std::string_view n = words[1];
  if (!n.empty() && n.front() == '+') n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  std::uint64_t pages = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pages);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  if (pages > UINT64_MAX / 4096) return UINT64_MAX;  // saturate
  return pages * 4096;
}

std::optional<std::uint64_t> resident_memory_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_statm_resident(std::string_view(buf, static_cast<std::size_t>(n)));
}

void purge_allocator_caches() {
  // Compactions free a whole overlay or several segments: without a trim glibc keeps those
  // pages resident for the next allocation, which may never come.
  common::try_release_free_memory();
  // Its new segment is packed once the server has been quiet for a second.
  common::release_free_memory_when_quiet(std::chrono::seconds(1));
  log::debug("halvex::memory", "purged allocator caches");
}

}  // namespace halvex::collection
