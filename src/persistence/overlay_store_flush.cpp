// The overlay flush queue and task.
#include "persistence/overlay_store_flush.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "persistence/test_hold.hpp"

namespace halvex::persistence {

// Queues a collection's overlay operations and commits them in batches to its OverlayStore from a
// background thread. Senders append under the queue's mutex and wake the task, which takes the
// whole queue into a private batch, gathers more until the interval ends, and flushes with the
// lock released. A failed batch is kept and retried ahead of newer operations, so commits follow
// queue order and a plain counter tells whether an operation is on disk. Closing refuses new
// operations but lets the task write what is left; the task then reports its end through a
// separate state.
struct OverlayFlushQueue {
  std::mutex mutex;
  std::condition_variable ready;  // the task waits for operations
  std::condition_variable room;   // senders wait for room
  std::condition_variable written;  // wait_written waits for commits
  std::vector<OverlayOp> ops;
  bool closed = false;
  bool ended = false;   // the task returned
  bool urgent = false;  // a waiter wants the batch written now, not at the interval's end
  std::uint64_t offered = 0;    // operations queued, ever
  std::uint64_t committed = 0;  // of those, committed in order
  std::uint64_t writes_offered = 0;    // of the operations queued, upserts and deletes
  std::uint64_t writes_committed = 0;  // of those, committed
  std::string collection;
  std::optional<std::string> failure;  // set by the task while commits fail

  // The flag changes under the mutex so that a waiter cannot miss it between testing its condition
  // and going to sleep. A second call changes nothing, which the token's destructor relies on
  // after an explicit close.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
    room.notify_all();
    written.notify_all();
  }
};

// Senders share the token while the task holds the queue directly. When the last owner of the
// token goes, the queue closes by itself, and the task can still drain it.
struct OverlayFlushSender::Token {
  std::shared_ptr<OverlayFlushQueue> queue;
  ~Token() { queue->close(); }
};

// Outlives the thread through shared ownership, so a handle can ask about the end at any later
// time. done and unwritten are set under one lock, after the task has dropped its store reference.
struct OverlayFlushTaskState {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::size_t unwritten = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// Longer intervals are taken as a day, which keeps the deadline arithmetic in range.
constexpr std::uint64_t kMaxIntervalMs = 24ull * 3600 * 1000;

std::string op_description(const OverlayOp& op) {
  if (const auto* u = std::get_if<OverlayOp::Upsert>(&op.op)) {
    return u->document ? "upsert " + u->document->id : std::string("upsert");
  }
  if (const auto* d = std::get_if<OverlayOp::Delete>(&op.op)) return "delete " + d->id;
  if (std::holds_alternative<OverlayOp::Relayout>(op.op)) return "field layout change";
  return "purge of " + std::to_string(std::get<OverlayOp::Purge>(op.op).ids.size()) + " ids";
}

// Upserts and deletes: what writers were answered for. A purge only drops copies a saved index
// already holds, and a restart converts what a relayout would have.
bool is_write(const OverlayOp& op) {
  return std::holds_alternative<OverlayOp::Upsert>(op.op) ||
         std::holds_alternative<OverlayOp::Delete>(op.op);
}

std::size_t count_writes(const std::vector<OverlayOp>& ops) {
  return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), is_write));
}

// Moves every queued operation to the end of `pending`; the caller holds the queue's lock.
void take_all(OverlayFlushQueue& queue, std::vector<OverlayOp>& pending) {
  // An empty batch swaps buffers instead of moving elements. Otherwise the new operations go
  // behind the older ones, since a later delete of an id must not be applied before an earlier
  // upsert.
  if (pending.empty()) {
    pending.swap(queue.ops);
  } else {
    pending.insert(pending.end(), std::make_move_iterator(queue.ops.begin()),
                   std::make_move_iterator(queue.ops.end()));
    queue.ops.clear();
  }
  // Capacity counts only queue.ops, so senders get room as soon as operations move to the batch,
  // before any commit.
  queue.room.notify_all();
}

// Returns the number of writes (upserts and deletes) left unwritten when the queue closed.
std::size_t run_flush_task(OverlayStore& store, OverlayFlushQueue& queue,
                           std::uint64_t interval_ms) {
  const auto interval = std::chrono::milliseconds(std::min(interval_ms, kMaxIntervalMs));
  std::vector<OverlayOp> pending;
  auto backoff = kOverlayRetryFirst;
  // An idle task ignores urgent, because with no operations there is nothing to hurry. The flag
  // then stays set and lets the next batch skip its gathering time.
  auto ready_or_closed = [&] { return !queue.ops.empty() || queue.closed; };
  auto ready_closed_or_urgent = [&] { return ready_or_closed() || queue.urgent; };
  for (;;) {
    std::unique_lock lock(queue.mutex);
    if (pending.empty()) {
      queue.ready.wait(lock, ready_or_closed);
      // A closed queue that still holds operations does not stop here: they are taken and flushed
      // first.
      if (queue.ops.empty()) return 0;  // closed, and nothing pending
      // The deadline runs from the moment the first operations are seen and is not extended by
      // later ones. With an interval of 1000 ms, operations at 0 and 400 ms share a commit that
      // starts at about 1000 ms.
      const auto deadline = Clock::now() + interval;
      take_all(queue, pending);
      // Operations that are ready are taken even past the deadline; the batch ends at the
      // first wait that reaches the deadline with nothing ready, or at a closed queue.
      while (!queue.closed && !queue.urgent &&
             queue.ready.wait_until(lock, deadline, ready_closed_or_urgent)) {
        take_all(queue, pending);
      }
    } else {
      // A failed batch waits out its back-off (a close ends the wait) and is retried
      // together with what arrived since, in order.
      queue.ready.wait_for(lock, backoff, [&] { return queue.closed; });
    }
    // Matters after a back-off, when operations queued meanwhile join the batch behind the failed
    // ones.
    if (!queue.ops.empty()) take_all(queue, pending);
    queue.urgent = false;
    // Read under the lock before the flush: a queue closed by now accepts nothing more, so this
    // batch is the final one. A close that arrives during the flush leaves this false, and a
    // failure then gets one more attempt without delay.
    const bool last_attempt = queue.closed;
    lock.unlock();

    // Test seam: HALVEX_TEST_HOLD_FLUSH_FILE holds the batch before its commit while the file
    // it names exists, closed queue or not, so that a test fills the queue or stops the
    // process with the batch unwritten.
    hold_while_file_exists("HALVEX_TEST_HOLD_FLUSH_FILE", kOverlayLogTarget, "Overlay flush held",
                           {{"collection", queue.collection},
                            {"operations", std::uint64_t{pending.size()}}});
    // Runs unlocked so that senders can go on queueing during a slow disk write.
    auto committed = store.flush(pending);
    lock.lock();
    if (committed) {
      // A flush commits the batch whole or not at all, so the counter moves by the full batch size
      // and remains a position in queue order.
      queue.committed += pending.size();
      queue.writes_committed += count_writes(pending);
      queue.written.notify_all();
      pending.clear();
      backoff = kOverlayRetryFirst;
      if (queue.failure) {
        queue.failure.reset();
        lock.unlock();
        log::info(kOverlayLogTarget, "Overlay store commits again; writes are accepted",
                  {{"collection", queue.collection}});
      }
      continue;
    }
    queue.failure = committed.error().message;
    lock.unlock();
    if (last_attempt) return count_writes(pending);
    log::warn(kOverlayLogTarget, "Retrying overlay batch",
              {{"collection", queue.collection},
               {"operations", std::uint64_t{pending.size()}},
               {"retry_ms", static_cast<std::uint64_t>(backoff.count())}});
    backoff = std::min(backoff * 2, kOverlayRetryMax);
  }
}

}  // namespace

// Builds the two handles. The task handle gets only the end state, so keeping it does not hold the
// queue open as a sender does.
struct OverlayFlushStart {
  static OverlayFlush make(std::shared_ptr<OverlayFlushQueue> queue,
                           std::shared_ptr<OverlayFlushTaskState> state) {
    OverlayFlush out;
    out.sender.token_ = std::make_shared<OverlayFlushSender::Token>();
    out.sender.token_->queue = std::move(queue);
    out.task.state_ = std::move(state);
    return out;
  }
};

OfferStatus OverlayFlushSender::offer(OverlayOp op, std::chrono::milliseconds max_wait) const {
  if (!token_) return OfferStatus::Closed;
  OverlayFlushQueue& queue = *token_->queue;
  {
    std::unique_lock lock(queue.mutex);
    const bool has_room = queue.room.wait_for(lock, max_wait, [&] {
      return queue.closed || queue.ops.size() < kOverlayQueueCapacity;
    });
    // Tested before has_room, because closing also satisfies the wait's condition.
    if (queue.closed) return OfferStatus::Closed;
    if (has_room) {
      // The kind must be read before the move. On refusal op has not been moved from, so the log
      // below can still describe it.
      if (is_write(op)) ++queue.writes_offered;
      queue.ops.push_back(std::move(op));
      ++queue.offered;
      lock.unlock();
      queue.ready.notify_one();
      return OfferStatus::Queued;
    }
  }
  log::error(kOverlayLogTarget, "Overlay flush queue full; operation not persisted",
             {{"collection", queue.collection}, {"operation", op_description(op)}});
  return OfferStatus::Full;
}

OfferStatus OverlayFlushSender::offer_all(std::vector<OverlayOp> ops,
                                          std::chrono::milliseconds max_wait) const {
  if (ops.empty()) return OfferStatus::Queued;
  if (!token_) return OfferStatus::Closed;
  OverlayFlushQueue& queue = *token_->queue;
  {
    std::unique_lock lock(queue.mutex);
    const bool has_room = queue.room.wait_for(lock, max_wait, [&] {
      // A list larger than the capacity could never fit beside others, so it is let in once the
      // queue is empty.
      return queue.closed || queue.ops.empty() ||
             queue.ops.size() + ops.size() <= kOverlayQueueCapacity;
    });
    if (queue.closed) return OfferStatus::Closed;
    if (has_room) {
      queue.offered += ops.size();
      queue.writes_offered += count_writes(ops);
      // The list enters under one lock and take_all empties the queue whole, so it lands in a
      // single batch and therefore a single transaction.
      queue.ops.insert(queue.ops.end(), std::make_move_iterator(ops.begin()),
                       std::make_move_iterator(ops.end()));
      lock.unlock();
      queue.ready.notify_one();
      return OfferStatus::Queued;
    }
  }
  log::error(kOverlayLogTarget, "Overlay flush queue full; write refused",
             {{"collection", queue.collection},
              {"operation", op_description(ops.front())},
              {"operations", std::uint64_t{ops.size()}}});
  return OfferStatus::Full;
}

// Never waits for room, so the queue can grow past its capacity. Pass only purges and relayouts:
// writes_offered is not raised here, and unwritten_writes depends on it covering the writes that
// get committed.
OfferStatus OverlayFlushSender::offer_upkeep(OverlayOp op) const {
  if (!token_) return OfferStatus::Closed;
  OverlayFlushQueue& queue = *token_->queue;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed) return OfferStatus::Closed;
    queue.ops.push_back(std::move(op));
    ++queue.offered;
  }
  queue.ready.notify_one();
  return OfferStatus::Queued;
}

std::vector<OverlayOp> overlay_writes(
    std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
    std::vector<std::string> deletes, const std::shared_ptr<const schema::Schema>& schema) {
  std::vector<OverlayOp> ops;
  ops.reserve(upserts.size() + deletes.size());
  // Upserts come before deletes, so an id present in both lists ends up deleted.
  for (auto& d : upserts) ops.push_back(OverlayOp{OverlayOp::Upsert{std::move(d), schema}});
  for (auto& id : deletes) ops.push_back(OverlayOp{OverlayOp::Delete{std::move(id)}});
  return ops;
}

Status OverlayFlushSender::wait_written(std::chrono::steady_clock::time_point deadline) const {
  if (!token_) return {};
  OverlayFlushQueue& queue = *token_->queue;
  std::unique_lock lock(queue.mutex);
  // Fixes the goal at what is queued now; later operations do not prolong the wait. With 12
  // offered and 9 committed, it waits for 3 more.
  const std::uint64_t target = queue.offered;
  if (queue.committed >= target) return {};
  queue.urgent = true;
  queue.ready.notify_one();
  // Closing alone does not end this wait, since the task may still commit the rest; its end does.
  // Urgency skips the gathering time but not a retry's back-off.
  const bool done = queue.written.wait_until(
      lock, deadline, [&] { return queue.committed >= target || queue.ended; });
  if (done && queue.committed >= target) return {};
  return fail(ErrorKind::ServiceUnavailable,
              fmt::format("the overlay store has not written {} queued changes{}",
                          target - queue.committed,
                          queue.failure ? fmt::format(" ({})", *queue.failure) : std::string()));
}

void OverlayFlushSender::close() const {
  if (token_) token_->queue->close();
}

bool OverlayFlushSender::is_closed() const {
  if (!token_) return true;
  std::lock_guard lock(token_->queue->mutex);
  return token_->queue->closed;
}

// Leaves out the batch the task has already taken. If 5 are offered and 3 of them are being
// flushed, this gives 2 and uncommitted gives 5.
std::size_t OverlayFlushSender::queued() const {
  if (!token_) return 0;
  std::lock_guard lock(token_->queue->mutex);
  return token_->queue->ops.size();
}

std::size_t OverlayFlushSender::unwritten_writes() const {
  if (!token_) return 0;
  std::lock_guard lock(token_->queue->mutex);
  return static_cast<std::size_t>(token_->queue->writes_offered - token_->queue->writes_committed);
}

std::size_t OverlayFlushSender::uncommitted() const {
  if (!token_) return 0;
  std::lock_guard lock(token_->queue->mutex);
  return static_cast<std::size_t>(token_->queue->offered - token_->queue->committed);
}

std::optional<std::string> OverlayFlushSender::commit_failure() const {
  if (!token_) return std::nullopt;
  std::lock_guard lock(token_->queue->mutex);
  return token_->queue->failure;
}

// Reads 0 until the task has ended, so the number means something only once finished() is true.
std::size_t OverlayFlushTask::unwritten() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->unwritten;
}

bool OverlayFlushTask::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_until(lock, deadline, [&] { return state_->done; });
}

bool OverlayFlushTask::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

Result<OverlayFlush> spawn_overlay_flush_task(std::shared_ptr<OverlayStore> store,
                                              std::uint64_t interval_ms) {
  auto queue = std::make_shared<OverlayFlushQueue>();
  queue->collection = store->collection();
  auto state = std::make_shared<OverlayFlushTaskState>();
  try {
    // queue and state are copied because the handles need them too; mutable lets the body reset
    // its captured store.
    std::thread thread([store = std::move(store), queue, state, interval_ms]() mutable {
      pthread_setname_np(pthread_self(), "hx-overlay");
      const std::size_t unwritten = run_flush_task(*store, *queue, interval_ms);
      {
        // Set after the last commit attempt, so waiters in wait_written give up instead of sitting
        // out their deadline.
        std::lock_guard lock(queue->mutex);
        queue->ended = true;
      }
      queue->written.notify_all();
      if (unwritten > 0) {
        log::error(kOverlayLogTarget,
                   "Overlay store closed with acknowledged writes not written to disk",
                   {{"collection", queue->collection},
                    {"operations", std::uint64_t{unwritten}},
                    {"error", queue->failure.value_or("")}});
      }
      store.reset();  // closes the database and frees its lock before the task reports its end
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->unwritten = unwritten;
      }
      state->ended.notify_all();
    });
    // Nobody joins the thread; its shared pointers keep queue and state alive, and
    // OverlayFlushTask waits on the state instead.
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value(), "start overlay flush task: "));
  }
  return OverlayFlushStart::make(std::move(queue), std::move(state));
}

}  // namespace halvex::persistence
