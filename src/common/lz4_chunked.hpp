// One standard LZ4 block compressed on several threads.
//
// The input is cut into chunks that are compressed independently; their sequence streams are
// then joined into one block. Every LZ4 stream ends with a sequence of literals only, which in
// the middle of a block would be read as a sequence with a match: so the last literals of a
// chunk are carried over and prepended to the first sequence of the next chunk (its literal
// length is re-encoded, the rest of the stream is copied as is). Matches never reach back
// across a chunk's start, so every offset stays valid in the joined block, and the end-of-block
// rules (the last 5 bytes are literals, no match starts in the last 12) hold because they hold
// for the last chunk. Any LZ4 block decoder reads the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/populated_buffer.hpp"

namespace halvex::common {

struct Lz4ChunkedOptions {
  std::size_t chunk_size = std::size_t{4} << 20;
  int acceleration = 1;
  std::size_t workers = 8;  // threads compressing at once, at least 1
};

// A joined block: the byte ranges that make it up, in order, over the compressed chunks.
class Lz4Block {
 public:
  const std::vector<std::span<const std::uint8_t>>& pieces() const { return pieces_; }
  std::size_t size() const { return size_; }
  void append_to(std::vector<std::uint8_t>& out) const;

 private:
  friend std::optional<Lz4Block> lz4_compress_chunks(std::span<const std::uint8_t>,
                                                     const Lz4ChunkedOptions&);
  std::vector<PopulatedBuffer> chunks_;
  std::vector<std::vector<std::uint8_t>> tokens_;  // re-encoded first tokens
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::size_t size_ = 0;
};

// The LZ4 block of `input` (no size prefix); none when a chunk fails to compress (LZ4 only
// fails for inputs beyond its block limit). Throws std::bad_alloc when memory runs out.
std::optional<Lz4Block> lz4_compress_chunks(std::span<const std::uint8_t> input,
                                            const Lz4ChunkedOptions& options = {});

// Appends the block of `input` to `out`; false, with `out` as it was, when compression fails.
bool lz4_compress_chunked(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out,
                          const Lz4ChunkedOptions& options = {});

}  // namespace halvex::common
