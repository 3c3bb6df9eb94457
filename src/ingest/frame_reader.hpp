// Reassembles ingest frames (u32 big-endian length, then the payload) from bytes as they
// arrive. The payload buffer grows with the bytes received, never with the declared length
// alone: a prefix of 2^30 followed by five bytes holds a few kilobytes, not a gigabyte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvex::ingest {

class FrameReader {
 public:
  // Most bytes one `prepare` hands out, and so the most the buffer holds beyond what was
  // received (before the vector's own growth).
  static constexpr std::size_t kMaxStep = 1u << 20;

  // Room for the next bytes of the current frame: at most `max` (and at most kMaxStep), never
  // past the end of the length prefix or of the payload. Empty once a whole frame is ready or
  // the length was refused. The span stays valid until the next call.
  std::span<std::uint8_t> prepare(std::size_t max);
  // `n` bytes were written at the start of the last `prepare`'s span.
  void commit(std::size_t n);

  // Copies bytes in through prepare/commit; returns how many were used (it stops at the end
  // of a frame or at a refused length).
  std::size_t feed(std::span<const std::uint8_t> bytes);

  // A whole payload is ready.
  bool has_frame() const { return !reading_prefix_ && !refused_ && got_ == declared_; }
  // Hands over the payload and starts the next frame. Only when has_frame().
  std::vector<std::uint8_t> take();

  // The refusal of the declared length ("zero-length frame", "frame too large: ..."); no more
  // bytes are taken after it.
  const std::optional<std::string>& refused() const { return refused_; }
  // Bytes of the current frame received so far (prefix included).
  std::size_t received() const { return (reading_prefix_ ? prefix_at_ : 4) + got_; }
  // Bytes reserved for the current payload.
  std::size_t capacity() const { return payload_.capacity(); }

 private:
  std::array<std::uint8_t, 4> prefix_{};
  std::size_t prefix_at_ = 0;
  bool reading_prefix_ = true;
  std::uint32_t declared_ = 0;
  std::vector<std::uint8_t> payload_;  // holds got_ bytes, plus the span of a prepare
  std::size_t got_ = 0;
  std::size_t pending_ = 0;  // bytes handed out by the last prepare, not yet committed
  std::optional<std::string> refused_;
};

}  // namespace halvex::ingest
