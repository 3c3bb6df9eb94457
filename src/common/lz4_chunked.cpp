#include "common/lz4_chunked.hpp"

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace halvex::common {
namespace {

// One compressed chunk and where its first and last sequences lie.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  bool ok = false;
  bool literals_only = false;  // a single sequence: the chunk found no match
  // First sequence: its token, its literal length and where its literals begin.
  std::uint8_t first_token = 0;
  std::size_t first_literals = 0;
  std::size_t first_literals_at = 0;
  // Last sequence (literals only): where its token is, its literals and their length.
  std::size_t last_token_at = 0;
  std::size_t last_literals_at = 0;
  std::size_t last_literals = 0;
};

// Reads a length's extension bytes (255 continues) after a nibble of 15.
std::size_t read_extension(const std::uint8_t* p, std::size_t& pos) {
  std::size_t n = 0;
  std::uint8_t b = 0;
  do {
    b = p[pos++];
    n += b;
  } while (b == 255);
  return n;
}

// Walks the sequences of a stream LZ4 produced; it is trusted, so no bounds checks beyond the
// walk's own end.
void locate_sequences(Chunk& c) {
  const std::uint8_t* p = c.bytes.data();
  const std::size_t end = c.bytes.size();
  std::size_t pos = 0;
  bool first = true;
  while (pos < end) {
    const std::size_t token_at = pos;
    const std::uint8_t token = p[pos++];
    std::size_t literals = token >> 4;
    if (literals == 15) literals += read_extension(p, pos);
    const std::size_t literals_at = pos;
    if (first) {
      c.first_token = token;
      c.first_literals = literals;
      c.first_literals_at = literals_at;
      first = false;
    }
    pos += literals;
    if (pos >= end) {
      c.last_token_at = token_at;
      c.last_literals_at = literals_at;
      c.last_literals = literals;
      c.literals_only = token_at == 0;
      return;
    }
    pos += 2;  // match offset
    if ((token & 15) == 15) read_extension(p, pos);
  }
}

void put_literal_length(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t match) {
  out.push_back(static_cast<std::uint8_t>((std::min<std::size_t>(length, 15) << 4) | match));
  if (length < 15) return;
  std::size_t rest = length - 15;
  while (rest >= 255) {
    out.push_back(255);
    rest -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
}

void append(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
  out.insert(out.end(), p, p + n);
}

}  // namespace

bool lz4_compress_chunked(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                          const Lz4ChunkedOptions& options) {
  const std::size_t chunk_size = std::max<std::size_t>(options.chunk_size, 1);
  const std::size_t count = std::max<std::size_t>(1, (input.size() + chunk_size - 1) / chunk_size);
  std::vector<Chunk> chunks(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      Chunk& c = chunks[i];
      const std::size_t from = i * chunk_size;
      const std::size_t len = std::min(chunk_size, input.size() - std::min(from, input.size()));
      const int bound = LZ4_compressBound(static_cast<int>(len));
      c.bytes.resize(static_cast<std::size_t>(bound));
      static const char kEmpty = 0;
      const char* src = len == 0 ? &kEmpty : reinterpret_cast<const char*>(input.data() + from);
      const int n = LZ4_compress_fast(src, reinterpret_cast<char*>(c.bytes.data()),
                                      static_cast<int>(len), bound, options.acceleration);
      if (n <= 0) continue;
      c.bytes.resize(static_cast<std::size_t>(n));
      locate_sequences(c);
      c.ok = true;
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, count);
  {
    std::vector<std::jthread> threads;
    try {
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {  // fewer threads: the others still share the chunks
    }
    work();
  }
  std::size_t total = 0;
  for (const Chunk& c : chunks) {
    if (!c.ok) return false;
    total += c.bytes.size() + 8;
  }

  out.reserve(out.size() + total);
  // Literals at the end of earlier chunks, still waiting for a sequence with a match.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> pending;
  std::size_t pending_length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Chunk& c = chunks[i];
    const std::uint8_t* p = c.bytes.data();
    if (c.literals_only) {
      if (c.last_literals > 0) pending.emplace_back(p + c.last_literals_at, c.last_literals);
      pending_length += c.last_literals;
      continue;
    }
    put_literal_length(out, pending_length + c.first_literals,
                       static_cast<std::uint8_t>(c.first_token & 15));
    for (const auto& [bytes, n] : pending) append(out, bytes, n);
    append(out, p + c.first_literals_at, c.last_token_at - c.first_literals_at);
    pending.clear();
    pending_length = c.last_literals;
    if (c.last_literals > 0) pending.emplace_back(p + c.last_literals_at, c.last_literals);
  }
  put_literal_length(out, pending_length, 0);
  for (const auto& [bytes, n] : pending) append(out, bytes, n);
  return true;
}

}  // namespace halvex::common
