// The overlay flush queue and its task: one per collection that keeps an OverlayStore.
//
// Writers offer OverlayOps to a bounded queue (10000 operations); one thread per store takes
// them and writes a batch per transaction: the operations that arrived within the flush
// interval of the batch's first one. An idle task waits without a timer. A batch that fails
// to commit is kept and retried, with what arrived since, after a back-off that doubles from
// 100 ms up to 5 s; until a commit succeeds the queue reports the failure, so writers can
// refuse new writes. When the queue closes (explicitly, or when the last sender goes), the
// task writes what it holds (one more attempt for a failing batch) and ends, releasing its
// reference to the store and reporting how many operations it could not write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/overlay_op.hpp"
#include "persistence/overlay_store.hpp"

namespace halvex::persistence {

inline constexpr std::size_t kOverlayQueueCapacity = 10000;
// How long an offer waits for room in a full queue. The task drains the queue continuously,
// so it is full only while a write takes this long.
inline constexpr std::chrono::milliseconds kOverlayOfferWait{10000};
// The back-off between attempts to commit a failing batch: doubled per failure up to the last.
inline constexpr std::chrono::milliseconds kOverlayRetryFirst{100};
inline constexpr std::chrono::milliseconds kOverlayRetryMax{5000};

struct OverlayFlushQueue;
struct OverlayFlushTaskState;

enum class OfferStatus : std::uint8_t {
  Queued,  // the task will write it
  Closed,  // the queue was closed; dropped without a message, as intended
  Full,    // no room within the wait: not persisted; logged as an ERROR naming the id
};

// The sending end. Copies share one queue; the queue closes when the last copy is destroyed
// or when close() is called. Any thread. A default-constructed sender has no queue (offers
// answer Closed).
class OverlayFlushSender {
 public:
  OverlayFlushSender() = default;

  // Queues `op`; waits up to `max_wait` for room when the queue is full. Operations offered
  // from one thread (or under one lock) are written in the order offered.
  OfferStatus offer(OverlayOp op, std::chrono::milliseconds max_wait = kOverlayOfferWait) const;

  // Waits until every operation queued before the call is committed, asking the task to write
  // its batch at once rather than at the interval's end. ServiceUnavailable when the deadline
  // passes first (commits failing, a slow disk) or the task ended with them unwritten. Ok
  // without a queue.
  Status wait_written(std::chrono::steady_clock::time_point deadline) const;

  // Queues `ops` in order as one step: waits up to `max_wait` until the queue has room for
  // all of them (or is empty, for more than its capacity), then queues all; Full queues
  // none. An empty list is Queued.
  OfferStatus offer_all(std::vector<OverlayOp> ops,
                        std::chrono::milliseconds max_wait = kOverlayOfferWait) const;

  // Queues an operation of the store's own upkeep (a Purge) at once, past the capacity when
  // the queue is full: Queued, or Closed. The capacity bounds what writers' operations hold;
  // a purge carries ids the collection holds already, and refusing it would leave rows a saved
  // index holds in the store, where a restart reads them again.
  OfferStatus offer_upkeep(OverlayOp op) const;

  // Closes the queue for every sender; the task writes what is pending and ends.
  void close() const;
  bool is_closed() const;
  // Operations queued and not yet taken by the task.
  std::size_t queued() const;
  // Upserts and deletes offered and not yet committed: queued, or in the batch the task is
  // writing or retrying. After the task ended, those it could not write.
  std::size_t unwritten_writes() const;
  // Operations of any kind (upkeep included) offered and not yet committed.
  std::size_t uncommitted() const;
  // While the store cannot commit (from a failed commit until the next one that succeeds):
  // the store's error message. Nullopt while healthy and without a queue.
  std::optional<std::string> commit_failure() const;

  struct Token;

 private:
  friend struct OverlayFlushStart;
  std::shared_ptr<Token> token_;
};

// The task's handle. Dropping it leaves the task running until its queue closes.
class OverlayFlushTask {
 public:
  OverlayFlushTask() = default;

  // Blocks until the task has ended (its last batch written and the store released) or the
  // deadline passes; returns whether it ended. True for a default-constructed handle.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool finished() const;
  // After the task ended: the upserts and deletes it could not commit (0 when all were
  // written; a purge left unwritten only keeps copies a saved index already holds).
  std::size_t unwritten() const;

 private:
  friend struct OverlayFlushStart;
  std::shared_ptr<OverlayFlushTaskState> state_;
};

struct OverlayFlush {
  OverlayFlushSender sender;
  OverlayFlushTask task;
};

// Creates the queue and starts the task on a thread of its own ("hx-overlay"); the task
// keeps `store` until it ends. `interval_ms` 0 writes a batch as soon as no further
// operation is ready. Fails only when the thread cannot be started.
Result<OverlayFlush> spawn_overlay_flush_task(std::shared_ptr<OverlayStore> store,
                                              std::uint64_t interval_ms);

}  // namespace halvex::persistence
