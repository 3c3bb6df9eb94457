// The bytes that request bodies hold while they wait for their turn and while they are handled:
// each body is counted by the bytes that have arrived (never by a length it has only declared)
// until its handler has answered,
// per queue and in all. A write's body counts in its write queue (the collection the path
// names, or "" for server-wide changes); the bodies of other requests (searches,
// multi-searches, conversation and MCP calls), which wait for the request and provider pools,
// count together as one queue of their own. Each body also counts for its key (a scoped key
// as its parent): one key holds at most the total, and within a queue the per-queue bound
// counts the key's own bodies, so a key that holds the whole total leaves the others a queue's
// room above it. A body that would pass a bound is refused before more of it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/ledger_holder.hpp"

namespace halvex::server {

class QueuedBodyHold;

class QueuedBodies {
 public:
  // Bounds in bytes: `per_queue` for one key's bodies in one queue, `total` for one key's
  // bodies in all, and `total` + `per_queue` for all bodies together. A body alone among its
  // key's bodies in its queue may pass `per_queue` (one large import at a time), but no body
  // passes `total`: the server refuses a longer one whole (Service::body_limit).
  QueuedBodies(std::uint64_t per_queue, std::uint64_t total);
  QueuedBodies(const QueuedBodies&) = delete;
  QueuedBodies& operator=(const QueuedBodies&) = delete;

  // Who a body is for.
  using Holder = LedgerHolder;

  // A hold of no bytes yet in the write queue `queue`. The budget must outlive it.
  std::unique_ptr<QueuedBodyHold> open(std::string queue, Holder holder = {});
  // A hold of no bytes yet in the queue of the requests that are no writes.
  std::unique_ptr<QueuedBodyHold> open_request(Holder holder = {});

  // The key that holds the most, by the route of its largest body.
  using Largest = LargestHolder;
  Largest largest_holder() const;

  std::uint64_t held() const;
  std::uint64_t held(std::string_view queue) const;
  std::uint64_t held_by_requests() const;
  std::uint64_t per_queue_bound() const { return per_queue_; }
  std::uint64_t total_bound() const { return total_; }

 private:
  friend class QueuedBodyHold;
  bool grow(QueuedBodyHold& hold, std::uint64_t bytes);
  void release(QueuedBodyHold& hold);

  struct KeyHolds {
    std::uint64_t bytes = 0;
    std::unordered_map<std::string, std::uint64_t> queues;  // "\n" + name: a write queue
    std::string label;
    std::string route;  // of its largest body so far
    std::uint64_t largest = 0;
  };

  const std::uint64_t per_queue_;
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> queues_;  // a queue is present while it holds
  std::uint64_t requests_ = 0;                             // the queue of the other requests
  std::uint64_t held_ = 0;
  std::unordered_map<std::string, KeyHolds> keys_;  // a key is present while it holds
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
  QueuedBodyHold(QueuedBodies& owner, std::string queue, bool request, QueuedBodies::Holder holder)
      : owner_(&owner), queue_(std::move(queue)), request_(request), holder_(std::move(holder)) {}

  QueuedBodies* owner_;
  std::string queue_;  // a write queue; empty for a request's hold
  bool request_;       // in the queue of the requests that are no writes
  QueuedBodies::Holder holder_;
  std::uint64_t bytes_ = 0;
};

// The server's budget: 128 MiB per queue and 512 MiB in all. Test seam:
// HALVEX_TEST_QUEUED_BODY_BYTES="PER_QUEUE,TOTAL" sets both bounds.
QueuedBodies& queued_bodies();

}  // namespace halvex::server
