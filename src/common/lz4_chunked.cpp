/*
 * Compresses chunks in parallel, then stitches the results together without copying the compressed
 * bytes. Workers claim chunk indices from a shared counter, compress each chunk into its own
 * buffer and record where its first and last sequences lie. Once they have all joined, a single
 * pass lists the spans that form the block: newly encoded tokens, literals carried over, and
 * ranges of the chunk buffers. The spans point into memory the block owns, and append_to is what
 * finally copies them.
 */
#include "common/lz4_chunked.hpp"

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace halvex::common {
namespace {

// Where the first and last sequences of a compressed chunk lie.
struct Layout {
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
  // A byte below 255, possibly 0, ends the length. Bytes 255, 255, 10 add 520 to the nibble's 15,
  // giving 535.
  do {
    b = p[pos++];
    n += b;
  } while (b == 255);
  return n;
}

// Walks the sequences of a stream LZ4 produced; it is trusted, so no bounds checks beyond the
// walk's own end.
Layout locate_sequences(const std::uint8_t* p, std::size_t end) {
  Layout c;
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
    // Only the last sequence ends right after its literals; the others go on with a match. If that
    // sequence's token is also at 0, it is the only one in the chunk.
    if (pos >= end) {
      c.last_token_at = token_at;
      c.last_literals_at = literals_at;
      c.last_literals = literals;
      c.literals_only = token_at == 0;
      break;
    }
    pos += 2;  // match offset
    // The match length itself is not needed; the call is made to move `pos` past its extension
    // bytes.
    if ((token & 15) == 15) read_extension(p, pos);
  }
  return c;
}

// Encodes a token and its literal length extension. For 300 literals the high nibble is 15 and the
// remaining 285 become 255, 30. Exactly 15 literals still need an extension byte of 0, because a
// nibble of 15 tells the decoder to read one.
std::vector<std::uint8_t> literal_token(std::size_t length, std::uint8_t match) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>((std::min<std::size_t>(length, 15) << 4) | match));
  if (length < 15) return out;
  std::size_t rest = length - 15;
  out.reserve(2 + rest / 255);
  while (rest >= 255) {
    out.push_back(255);
    rest -= 255;
  }
  out.push_back(static_cast<std::uint8_t>(rest));
  return out;
}

}  // namespace

void Lz4Block::append_to(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + size_);
  for (const auto& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
}

std::optional<Lz4Block> lz4_compress_chunks(std::span<const std::uint8_t> input,
                                            const Lz4ChunkedOptions& options) {
  const std::size_t chunk_size = std::max<std::size_t>(options.chunk_size, 1);
  // Rounds up, so 9 MiB in 4 MiB chunks makes three. Empty input still gets one chunk, which
  // yields a block of a single zero token.
  const std::size_t count = std::max<std::size_t>(1, (input.size() + chunk_size - 1) / chunk_size);
  Lz4Block block;
  block.chunks_.resize(count);
  std::vector<std::size_t> sizes(count, 0);  // 0: the chunk failed
  std::vector<Layout> layouts(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> out_of_memory{false};
  auto work = [&] {
    // Each index is handed out once, so workers write to separate slots of the vectors and need no
    // lock.
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      const std::size_t from = std::min(i * chunk_size, input.size());
      const std::size_t len = std::min(chunk_size, input.size() - from);
      const int bound = LZ4_compressBound(static_cast<int>(len));
      try {
        block.chunks_[i] = PopulatedBuffer(static_cast<std::size_t>(bound));
      } catch (const std::bad_alloc&) {
        // An exception leaving a thread's function would end the process, so the failure is
        // flagged here and thrown again by the caller's thread.
        out_of_memory = true;
        continue;
      }
      static const char kEmpty = 0;
      // An empty span may have a null data pointer; LZ4 gets a real address instead.
      const char* src = len == 0 ? &kEmpty : reinterpret_cast<const char*>(input.data() + from);
      std::uint8_t* dst = block.chunks_[i].data();
      const int n = LZ4_compress_fast(src, reinterpret_cast<char*>(dst), static_cast<int>(len),
                                      bound, options.acceleration);
      if (n <= 0) continue;
      sizes[i] = static_cast<std::size_t>(n);
      layouts[i] = locate_sequences(dst, sizes[i]);
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, count);
  {
    std::vector<std::jthread> threads;
    try {
      // Starts at 1 because the calling thread is a worker too. The threads join when this scope
      // closes, before any result is read.
      for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    } catch (const std::system_error&) {  // fewer threads: the others still share the chunks
    }
    work();
  }
  // Comes before the size check: a chunk without memory also has size 0 and would otherwise be
  // reported as a compression failure.
  if (out_of_memory) throw std::bad_alloc();
  for (std::size_t n : sizes) {
    if (n == 0) return std::nullopt;
  }

  // Literals at the end of earlier chunks, still waiting for a sequence with a match.
  std::vector<std::span<const std::uint8_t>> pending;
  std::size_t pending_length = 0;
  block.tokens_.reserve(count + 1);
  auto add_token = [&](std::size_t length, std::uint8_t match) {
    block.tokens_.push_back(literal_token(length, match));
    // The span refers to the inner vector's heap storage, which stays put when the block is moved.
    block.pieces_.emplace_back(block.tokens_.back());
  };
  for (std::size_t i = 0; i < count; ++i) {
    const Layout& c = layouts[i];
    const std::uint8_t* p = block.chunks_[i].data();
    if (c.literals_only) {
      // A chunk without a match adds no sequence of its own; its literals wait, possibly across
      // several chunks, for the next match or the end.
      if (c.last_literals > 0) pending.emplace_back(p + c.last_literals_at, c.last_literals);
      pending_length += c.last_literals;
      continue;
    }
    // The match nibble is kept and only the literal length changes: 10 pending literals and 8 of
    // the chunk's own give a length of 18, so nibble 15 and extension byte 3.
    add_token(pending_length + c.first_literals, static_cast<std::uint8_t>(c.first_token & 15));
    block.pieces_.insert(block.pieces_.end(), pending.begin(), pending.end());
    // Runs from the first literals up to the last token, leaving out the old first token and its
    // length bytes, which add_token has replaced, and the last literals, which are carried over.
    block.pieces_.emplace_back(p + c.first_literals_at, c.last_token_at - c.first_literals_at);
    pending.clear();
    pending_length = c.last_literals;
    if (c.last_literals > 0) pending.emplace_back(p + c.last_literals_at, c.last_literals);
  }
  // The block must end with literals only, so the closing token is written even when nothing is
  // pending.
  add_token(pending_length, 0);
  block.pieces_.insert(block.pieces_.end(), pending.begin(), pending.end());
  for (const auto& piece : block.pieces_) block.size_ += piece.size();
  return block;
}

bool lz4_compress_chunked(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                          const Lz4ChunkedOptions& options) {
  auto block = lz4_compress_chunks(input, options);
  if (!block) return false;
  block->append_to(out);
  return true;
}

}  // namespace halvex::common
