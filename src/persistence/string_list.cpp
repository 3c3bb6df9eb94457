// Writer and reader of the archived string list.
#include "persistence/string_list.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <limits>
#include <vector>

#include "common/utf8.hpp"
#include "persistence/archive.hpp"

namespace halvex::persistence {
namespace {

// Strings per parallel UTF-8 block; blocks below this many bytes in all run inline.
constexpr std::size_t kBlockStrings = 4096;
constexpr std::size_t kParallelBytes = std::size_t{1} << 20;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// UTF-8 validity of `s`, skipping ASCII eight bytes at a time: an ASCII byte never lies inside
// a valid multi-byte character, so `s` is valid when each run of non-ASCII bytes is.
bool valid_utf8(std::string_view s) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & kHigh) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) break;
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    if (!common::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p - run)))) {
      return false;
    }
  }
  return true;
}

// The first string in [from, to) that is not valid UTF-8 on its own, or `to`.
std::size_t first_invalid(std::string_view bytes, const std::uint64_t* ends, std::size_t from,
                          std::size_t to) {
  const auto begin_of = [&](std::size_t i) { return i == 0 ? std::uint64_t{0} : ends[i - 1]; };
  // A block whose strings all start on a character and whose bytes are valid as a whole holds
  // only valid strings.
  const std::uint64_t lo = begin_of(from);
  const std::uint64_t hi = to == from ? lo : ends[to - 1];
  bool starts_ok = true;
  for (std::size_t i = from; i < to && starts_ok; ++i) {
    const std::uint64_t b = begin_of(i);
    starts_ok = b == ends[i] || !is_continuation(bytes[b]);
  }
  if (starts_ok && valid_utf8(bytes.substr(lo, hi - lo))) return to;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t b = begin_of(i);
    if (!common::is_valid_utf8(bytes.substr(b, ends[i] - b))) return i;
  }
  return to;
}

}  // namespace

flatbuffers::Offset<fb::StringList> add_string_list(flatbuffers::FlatBufferBuilder& fbb,
                                                    const index::StringPool& pool) {
  const std::vector<std::uint64_t>& ends = pool.ends();
  auto e = fbb.CreateVector(ends.data(), ends.size());
  std::uint8_t* at = nullptr;
  auto b = fbb.CreateUninitializedVector(static_cast<std::size_t>(pool.byte_size()), &at);
  pool.copy_bytes(reinterpret_cast<char*>(at));
  return fb::CreateStringList(fbb, b, e);
}

Result<index::StringPool> read_string_list(const fb::StringList* list, std::string_view what) {
  index::StringPool out;
  if (list == nullptr) return out;
  const auto* raw_bytes = list->bytes();
  const auto* raw_ends = list->ends();
  const std::string_view bytes =
      raw_bytes == nullptr
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(raw_bytes->data()), raw_bytes->size());
  const std::size_t n = raw_ends == nullptr ? 0 : raw_ends->size();
  const std::uint64_t* ends = n == 0 ? nullptr : raw_ends->data();
  // The verifier holds a vector's length to 4-byte alignment only: the u64 ends of a damaged
  // file may lie 4 bytes off, and are then read from an aligned copy.
  std::vector<std::uint64_t> aligned_ends;
  if (n > 0 && reinterpret_cast<std::uintptr_t>(raw_ends->Data()) % alignof(std::uint64_t) != 0) {
    aligned_ends.resize(n);
    std::memcpy(aligned_ends.data(), raw_ends->Data(), n * sizeof(std::uint64_t));
    ends = aligned_ends.data();
  }

  std::uint64_t prev = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ends[i] < prev) {
      return fail(archive_error(fmt::format(
          "{}: end {} of string {} is below {}, the end before it", what, ends[i], i, prev)));
    }
    if (ends[i] > bytes.size()) {
      return fail(archive_error(fmt::format("{}: end {} of string {} is past the {} bytes", what,
                                            ends[i], i, bytes.size())));
    }
    prev = ends[i];
  }
  if (prev != bytes.size()) {
    return fail(archive_error(
        fmt::format("{}: {} bytes but the strings end at {}", what, bytes.size(), prev)));
  }

  const std::size_t blocks = (n + kBlockStrings - 1) / kBlockStrings;
  std::vector<std::size_t> bad(blocks, std::numeric_limits<std::size_t>::max());
  auto check_block = [&](std::size_t k) {
    const std::size_t from = k * kBlockStrings;
    const std::size_t to = std::min(n, from + kBlockStrings);
    const std::size_t i = first_invalid(bytes, ends, from, to);
    if (i != to) bad[k] = i;
  };
  if (bytes.size() >= kParallelBytes && blocks > 1) {
    tbb::parallel_for(std::size_t{0}, blocks, check_block);
  } else {
    for (std::size_t k = 0; k < blocks; ++k) check_block(k);
  }
  for (std::size_t i : bad) {
    if (i != std::numeric_limits<std::size_t>::max()) {
      return fail(archive_error(fmt::format("{}[{}] is not valid UTF-8", what, i)));
    }
  }

  out.reserve(n, bytes.size());
  std::uint64_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(bytes.substr(begin, ends[i] - begin));
    begin = ends[i];
  }
  out.seal();
  return out;
}

}  // namespace halvex::persistence
