// Frame reassembly with the payload buffer grown as bytes arrive.
#include "ingest/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ingest/messages.hpp"

namespace halvex::ingest {

namespace {

// The first reservation of a payload; later ones twice what arrived.
constexpr std::size_t kFirstReserve = 64 * 1024;

}  // namespace

std::span<std::uint8_t> FrameReader::prepare(std::size_t max) {
  pending_ = 0;
  if (refused_ || has_frame()) return {};
  max = std::min(max, kMaxStep);
  if (reading_prefix_) {
    pending_ = std::min(max, prefix_.size() - prefix_at_);
    return {prefix_.data() + prefix_at_, pending_};
  }
  const std::size_t n = std::min<std::size_t>(max, declared_ - got_);
  if (got_ + n > payload_.capacity()) {
    // Twice what arrived keeps the copies linear; the reservation stays within twice what
    // arrived plus one step, and never passes the declared length.
    const std::size_t want = std::max({got_ * 2, got_ + n, kFirstReserve});
    payload_.reserve(std::min<std::size_t>(want, declared_));
  }
  payload_.resize(got_ + n);
  pending_ = n;
  return {payload_.data() + got_, n};
}

void FrameReader::commit(std::size_t n) {
  n = std::min(n, pending_);
  pending_ = 0;
  if (reading_prefix_) {
    prefix_at_ += n;
    if (prefix_at_ < prefix_.size()) return;
    declared_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
    refused_ = check_frame_length(declared_);
    reading_prefix_ = false;
    return;
  }
  got_ += n;
  payload_.resize(got_);
}

std::size_t FrameReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (used < bytes.size()) {
    const auto room = prepare(bytes.size() - used);
    if (room.empty()) break;
    std::memcpy(room.data(), bytes.data() + used, room.size());
    commit(room.size());
    used += room.size();
  }
  return used;
}

std::vector<std::uint8_t> FrameReader::take() {
  std::vector<std::uint8_t> out = std::move(payload_);
  payload_ = {};
  got_ = 0;
  prefix_at_ = 0;
  declared_ = 0;
  reading_prefix_ = true;
  return out;
}

}  // namespace halvex::ingest
