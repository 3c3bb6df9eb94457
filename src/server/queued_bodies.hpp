// The bytes that request bodies hold while they wait for their turn: each body is counted by
// the bytes that have arrived (never by a length it has only declared) until its job starts,
// per queue and in all. A write's body counts in its write queue (the collection the path
// names, or "" for server-wide changes); the bodies of other requests (searches,
// multi-searches, conversation and MCP calls), which wait for the request and provider pools,
// count together as one queue of their own. A body that would pass either bound is refused
// before more of it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvex::server {

class QueuedBodyHold;

class QueuedBodies {
 public:
  // Bounds in bytes: `per_queue` for the bodies of one queue, `total` for all of them. A body
  // alone in its queue may pass `per_queue` (one large import at a time), but no body passes
  // `total`: the server refuses a longer one whole (Service::body_limit).
  QueuedBodies(std::uint64_t per_queue, std::uint64_t total);
  QueuedBodies(const QueuedBodies&) = delete;
  QueuedBodies& operator=(const QueuedBodies&) = delete;

  // A hold of no bytes yet in the write queue `queue`. The budget must outlive it.
  std::unique_ptr<QueuedBodyHold> open(std::string queue);
  // A hold of no bytes yet in the queue of the requests that are no writes.
  std::unique_ptr<QueuedBodyHold> open_request();

  std::uint64_t held() const;
  std::uint64_t held(std::string_view queue) const;
  std::uint64_t held_by_requests() const;
  std::uint64_t per_queue_bound() const { return per_queue_; }
  std::uint64_t total_bound() const { return total_; }

 private:
  friend class QueuedBodyHold;
  bool grow(QueuedBodyHold& hold, std::uint64_t bytes);
  void release(QueuedBodyHold& hold);

  const std::uint64_t per_queue_;
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> queues_;  // a queue is present while it holds
  std::uint64_t requests_ = 0;                             // the queue of the other requests
  std::uint64_t held_ = 0;
};

// One body's share of the budget; released when it goes.
class QueuedBodyHold {
 public:
  ~QueuedBodyHold();
  QueuedBodyHold(const QueuedBodyHold&) = delete;
  QueuedBodyHold& operator=(const QueuedBodyHold&) = delete;

  // Holds `bytes` in all when the bounds allow it (true, also when it holds that much
  // already); false leaves the hold as it was.
  bool hold(std::uint64_t bytes) { return bytes <= bytes_ || owner_->grow(*this, bytes); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  friend class QueuedBodies;
  QueuedBodyHold(QueuedBodies& owner, std::string queue, bool request)
      : owner_(&owner), queue_(std::move(queue)), request_(request) {}

  QueuedBodies* owner_;
  std::string queue_;  // a write queue; empty for a request's hold
  bool request_;       // in the queue of the requests that are no writes
  std::uint64_t bytes_ = 0;
};

// The server's budget: 128 MiB per queue and 512 MiB in all. Test seam:
// HALVEX_TEST_QUEUED_BODY_BYTES="PER_QUEUE,TOTAL" sets both bounds.
QueuedBodies& queued_bodies();

}  // namespace halvex::server
