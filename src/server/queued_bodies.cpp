// The budget of queued request bodies: per queue and in all.
#include "server/queued_bodies.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace halvex::server {

QueuedBodies::QueuedBodies(std::uint64_t per_queue, std::uint64_t total)
    : per_queue_(per_queue), total_(total) {}

std::unique_ptr<QueuedBodyHold> QueuedBodies::open(std::string queue) {
  return std::unique_ptr<QueuedBodyHold>(new QueuedBodyHold(*this, std::move(queue), false));
}

std::unique_ptr<QueuedBodyHold> QueuedBodies::open_request() {
  return std::unique_ptr<QueuedBodyHold>(new QueuedBodyHold(*this, std::string(), true));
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
  const std::uint64_t extra = bytes - hold.bytes_;
  std::lock_guard lock(mutex_);
  std::uint64_t& queue = hold.request_ ? requests_ : queues_[hold.queue_];
  const std::uint64_t others_in_queue = queue - hold.bytes_;
  // Compared as "extra <= room" so that no sum overflows.
  const bool queue_ok =
      others_in_queue == 0 || (queue <= per_queue_ && extra <= per_queue_ - queue);
  const bool total_ok = held_ <= total_ && extra <= total_ - held_;
  if (!queue_ok || !total_ok) {
    if (queue == 0 && !hold.request_) queues_.erase(hold.queue_);
    return false;
  }
  queue += extra;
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
  held_ -= std::min(held_, hold.bytes_);
  hold.bytes_ = 0;
}

QueuedBodyHold::~QueuedBodyHold() { owner_->release(*this); }

QueuedBodies& queued_bodies() {
  static QueuedBodies* const budget = [] {
    std::uint64_t per_queue = std::uint64_t{128} << 20;
    std::uint64_t total = std::uint64_t{512} << 20;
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
