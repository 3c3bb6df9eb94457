// Fuzz harness: ingest frames reassembled from the bytes of one connection, then decoded as
// client messages. Input: byte 0 seeds how the rest is cut into arriving pieces; the rest is
// what the client sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "ingest/frame_reader.hpp"
#include "ingest/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvex::ingest;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  // The model: frames read straight off the bytes.
  std::vector<std::vector<std::uint8_t>> expected;
  bool expect_refusal = false;
  for (std::size_t at = 0; at + 4 <= bytes.size();) {
    const std::uint32_t n = (std::uint32_t{bytes[at]} << 24) |
                            (std::uint32_t{bytes[at + 1]} << 16) |
                            (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    if (check_frame_length(n)) {
      expect_refusal = true;
      break;
    }
    if (bytes.size() - at - 4 < n) break;
    expected.emplace_back(bytes.begin() + at + 4, bytes.begin() + at + 4 + n);
    at += 4 + n;
  }

  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> got;
  std::uint32_t state = data[0] | 0x100u;
  for (std::size_t at = 0; at < bytes.size() && !reader.refused();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + (state >> 16) % 256);
    const std::size_t used = reader.feed(bytes.subspan(at, n));
    // The reservation follows what arrived, never the declared length alone.
    FUZZ_CHECK(reader.capacity() <= 2 * reader.received() + 64 * 1024);
    at += used;
    if (reader.has_frame()) {
      got.push_back(reader.take());
      (void)ClientMessage::decode(got.back());
    } else {
      FUZZ_CHECK(used == n || reader.refused());
    }
  }
  FUZZ_CHECK(got == expected);
  FUZZ_CHECK(reader.refused().has_value() == expect_refusal);
  return 0;
}
