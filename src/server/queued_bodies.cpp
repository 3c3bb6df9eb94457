// The budget of queued request bodies: per queue and in all.
#include "server/queued_bodies.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace halvex::server {

// Counts the bytes that waiting request bodies hold in three ways under one mutex: by queue, by
// key and in total. A QueuedBodyHold starts at zero, asks grow for more as its body arrives, and
// gives its bytes back through release when it is destroyed. grow checks the bounds before it
// changes a count, so a refusal leaves the counts as they were. release undoes the same counts, so
// the two must be changed together.
QueuedBodies::QueuedBodies(std::uint64_t per_queue, std::uint64_t total)
    : per_queue_(per_queue), total_(total) {}

namespace {

// A hold's queue among its key's queues: the requests' queue, or a write queue by name.
std::string slot_of(const std::string& queue, bool request) {
  // The prefix keeps the two kinds apart: a write queue named "r" becomes "wr" and the server-wide
  // queue "" becomes "w", so neither meets the requests' "r".
  return request ? std::string("r") : "w" + queue;
}

}  // namespace

std::unique_ptr<QueuedBodyHold> QueuedBodies::open(std::string queue, Holder holder) {
  return std::unique_ptr<QueuedBodyHold>(
      new QueuedBodyHold(*this, std::move(queue), false, std::move(holder)));
}

std::unique_ptr<QueuedBodyHold> QueuedBodies::open_request(Holder holder) {
  return std::unique_ptr<QueuedBodyHold>(
      new QueuedBodyHold(*this, std::string(), true, std::move(holder)));
}

QueuedBodies::Largest QueuedBodies::largest_holder() const {
  std::lock_guard lock(mutex_);
  Largest out;
  for (const auto& [key, holds] : keys_) {
    if (holds.bytes > out.bytes) out = Largest{holds.label, holds.route, holds.bytes};
  }
  return out;
}

std::uint64_t QueuedBodies::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::uint64_t QueuedBodies::held(std::string_view queue) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(std::string(queue));
  return it == queues_.end() ? 0 : it->second;
}

std::uint64_t QueuedBodies::held_by_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool QueuedBodies::grow(QueuedBodyHold& hold, std::uint64_t bytes) {
  // hold() calls in here when `bytes` exceeds hold.bytes_, so this cannot wrap.
  const std::uint64_t extra = bytes - hold.bytes_;
  std::lock_guard lock(mutex_);
  KeyHolds& key = keys_[hold.holder_.key];
  const std::string slot = slot_of(hold.queue_, hold.request_);
  std::uint64_t& mine = key.queues[slot];
  // Compared as "extra <= room" so that no sum overflows. The key's other bodies in this
  // queue, not other keys' bodies, decide whether it may pass the per-queue bound.
  const bool queue_ok = mine == hold.bytes_ || (mine <= per_queue_ && extra <= per_queue_ - mine);
  const bool key_ok = key.bytes <= total_ && extra <= total_ - key.bytes;
  // With the default bounds this is 512 + 128 = 640 MiB; it is capped at UINT64_MAX where the sum
  // would wrap.
  const std::uint64_t all = total_ > UINT64_MAX - per_queue_ ? UINT64_MAX : total_ + per_queue_;
  const bool all_ok = held_ <= all && extra <= all - held_;
  if (!queue_ok || !key_ok || !all_ok) {
    // The lookups above create missing entries; empty ones go again, so a refused body leaves no
    // trace in the maps.
    if (mine == 0) key.queues.erase(slot);
    if (key.bytes == 0) keys_.erase(hold.holder_.key);
    return false;
  }
  mine += extra;
  key.bytes += extra;
  // Label and route follow the key's largest single body and stay after that body goes, until the
  // key's entry is erased.
  if (bytes > key.largest) {
    key.largest = bytes;
    key.label = hold.holder_.label;
    key.route = hold.holder_.route;
  }
  (hold.request_ ? requests_ : queues_[hold.queue_]) += extra;
  held_ += extra;
  hold.bytes_ = bytes;
  return true;
}

void QueuedBodies::release(QueuedBodyHold& hold) {
  if (hold.bytes_ == 0) return;
  std::lock_guard lock(mutex_);
  if (hold.request_) {
    requests_ -= std::min(requests_, hold.bytes_);
  } else if (auto it = queues_.find(hold.queue_); it != queues_.end()) {
    it->second -= std::min(it->second, hold.bytes_);
    if (it->second == 0) queues_.erase(it);
  }
  if (auto k = keys_.find(hold.holder_.key); k != keys_.end()) {
    KeyHolds& key = k->second;
    key.bytes -= std::min(key.bytes, hold.bytes_);
    if (auto q = key.queues.find(slot_of(hold.queue_, hold.request_)); q != key.queues.end()) {
      q->second -= std::min(q->second, hold.bytes_);
      if (q->second == 0) key.queues.erase(q);
    }
    if (key.bytes == 0) keys_.erase(k);
  }
  held_ -= std::min(held_, hold.bytes_);
  // Zeroed so that a second release returns at once instead of subtracting twice.
  hold.bytes_ = 0;
}

QueuedBodyHold::~QueuedBodyHold() { owner_->release(*this); }

QueuedBodies& queued_bodies() {
  static QueuedBodies* const budget = [] {
    std::uint64_t per_queue = std::uint64_t{128} << 20;
    std::uint64_t total = std::uint64_t{512} << 20;
    // Read once, on the first call: "1000,4000" gives 1000 per queue and 4000 in all, while "1000"
    // leaves the total at 512 MiB.
    if (const char* v = std::getenv("HALVEX_TEST_QUEUED_BODY_BYTES"); v != nullptr && *v) {
      char* end = nullptr;
      per_queue = std::strtoull(v, &end, 10);
      if (end != nullptr && *end == ',') total = std::strtoull(end + 1, nullptr, 10);
    }
    return new QueuedBodies(per_queue, total);  // never destroyed: holds may outlive statics
  }();
  return *budget;
}

}  // namespace halvex::server
