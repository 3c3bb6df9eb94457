// CollectionsState: what the collection and document handlers share beyond AppState: the
// collection and alias registries, the metrics, the data directory, the blocking pool and the
// record of background saves still running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bounded_pool.hpp"
#include "schema/schema_reader.hpp"

namespace halvex::analytics {
class AnalyticsState;
}

namespace halvex::collection {
class AliasRegistry;
class CollectionRegistry;
class Collection;
}  // namespace halvex::collection

namespace halvex::observability {
class Metrics;
}

namespace halvex::search {
class SearchCache;
}

namespace halvex::llm {
struct LlmState;
}

namespace halvex::services {

struct AdminState;

// Counts background jobs (saves, compactions) so shutdown can wait for them.
class BackgroundJobs {
 public:
  void started();
  void finished();
  // Waits until no job runs or the deadline passes; true when none runs.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  // The jobs counted now.
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

struct CollectionsState {
  std::shared_ptr<collection::CollectionRegistry> registry;
  // Second names of collections; null: no alias resolves (tests that need none).
  std::shared_ptr<collection::AliasRegistry> aliases;
  std::shared_ptr<observability::Metrics> metrics;  // may be null (tests)
  // Complete search answers (use_cache=true); created by install_collection_routes.
  std::shared_ptr<search::SearchCache> search_cache;
  // Presets, stop words and synonym sets read by searches; null: none (tests).
  std::shared_ptr<AdminState> admin;
  // Language models and conversations; null: none (tests).
  std::shared_ptr<llm::LlmState> llm;
  std::optional<std::filesystem::path> data_dir;  // none: nothing is written
  // Analytics rules and counts; null: searches count nothing (tests).
  std::shared_ptr<analytics::AnalyticsState> analytics;
  // Runs a job that may block on the runtime's blocking pool. Null: a detached thread.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Runs a write request's job on the runtime's write pool. Null: a detached thread.
  std::function<void(std::function<void()>)> spawn_write;
  // Runs a job of the server-wide write queue "" on its own thread. Null: as spawn_write.
  std::function<void(std::function<void()>)> spawn_server_write;
  // How many write-pool threads the collection writes of one owner (a key, the ingest
  // listener) may hold at once; 0: no bound. Its further writes wait, holding no thread.
  std::size_t write_threads_per_owner = 0;
  // Runs a job of one request that may wait on its client on the runtime's request pool,
  // dropped unrun when the flag is set by the time it would start. Null: as spawn_blocking.
  std::function<void(std::function<void()>, common::CancelFlag)> spawn_for_request;
  // How many request-pool jobs of one owner (a key) may be on the pool at once; 0: no bound.
  // Its further jobs wait in its line, holding no thread.
  std::size_t request_threads_per_owner = 0;
  BackgroundJobs jobs;
  // DELETE /collections/{name} is refused (403) unless set.
  bool allow_drop_collection = true;
  // The flush interval of overlay stores opened by a resume.
  std::uint64_t overlay_flush_interval_ms = 1000;
  // Entries of collections.json for collections that are not live (suspended): kept through
  // every rewrite. Guarded by file_mutex, which also orders the rewrites.
  std::vector<schema::PersistedCollection> kept_entries;
  std::mutex file_mutex;

  // The lock that makes a lookup-then-write (or a snapshot-rebuild-store) one write of the
  // collection: one mutex per collection name, so a write waits only for the writes of its
  // own collection. Searches take none.
  std::mutex& write_lock(std::string_view collection);
  // Orders the index saves of one collection: a job snapshots and saves under it, so a
  // saved index never goes back to an older bundle. One per collection name.
  std::mutex& save_lock(std::string_view collection);

  // All count the job in `jobs` until it ends or is dropped.
  void run_blocking(std::function<void()> job);
  // A write request's job, off the I/O workers: the jobs of one `queue` (a collection's name,
  // or "" for server-wide changes) run one after another, and a job waiting for its turn holds
  // no thread, so writes to other collections never wait behind it. A job whose `gone` is set by
  // its turn (its client has gone) is dropped unrun and the queue goes on. Server-wide changes
  // run on their own thread (spawn_server_write). A collection's job whose `owner` (the key, ""
  // for none) already holds write_threads_per_owner threads waits, holding none, until one of
  // them ends; it does not hold its queue meanwhile: a later job of another owner with a thread
  // to spare runs first. So a queue starts its oldest job whose owner may take a thread, and an
  // owner's jobs in one queue start in arrival order. A thread an owner gets back goes to its
  // oldest waiting job: at once when that job's queue runs nothing, else set aside for it until
  // the queue's running job ends, so that no job waits for ever behind later ones.
  // Once refuse_queued_writes has run, a job that would wait behind a running one (in its
  // queue or its owner's line), or that was waiting on the pool, is never run: `refused` is
  // called instead (null: the job is dropped). A job submitted then to a queue with nothing
  // running still runs: its request was accepted before the listener closed.
  // `here`: a job that may start at once runs on the calling thread (a thread of its own that
  // waits for it anyway), sparing a pool thread's hand-over; one that waits for its turn runs on
  // the pool as any other.
  void run_write(const std::string& queue, std::function<void()> job,
                 common::CancelFlag gone = nullptr, std::string owner = {},
                 std::function<void()> refused = nullptr, bool here = false);
  // Runs `write` as a job of the collection `queue` (run_write, for `owner`) under the
  // collection's write lock, and returns once it has run: false when it was refused unrun
  // (shutdown has begun). An exception of `write` is thrown here. `here`: as for run_write (a
  // thread of its own, never a pool's: a pool thread would wait there for the write lock). For a
  // thread that may wait (an ingest connection's, a request-pool job's), never a write-pool
  // job: that would wait for its own pool.
  bool write_in_turn(const std::string& queue, std::function<void()> write, std::string owner,
                     bool here = false);
  // Shutdown has begun: every write waiting for its turn is refused now (its `refused` called
  // on this thread), and so is every write submitted behind a running one or reaching its turn
  // on the pool from now on. Writes already running go on. Returns the number refused now.
  std::size_t refuse_queued_writes();
  // Whether refuse_queued_writes has run (shutdown has begun).
  bool refusing_writes() const { return refusing_writes_.load(std::memory_order_acquire); }
  // Write jobs running now (started, not ended).
  std::size_t writes_running() const;
  // A job serving one request (a streamed body's producer, a multi-search): skipped when
  // `gone` (the request's client has gone) is set before it starts.
  void run_for_request(std::function<void()> job, common::CancelFlag gone);
  // The same for a job of `owner` ("" for none: unbounded): while the owner's jobs on the pool
  // number request_threads_per_owner, it waits in the owner's line, holding no thread, and goes
  // to the pool when one of them ends or is dropped; so one key's searches never hold every
  // thread of the pool other keys need. Jobs of one owner start in arrival order.
  void run_for_request(std::function<void()> job, common::CancelFlag gone,
                       const std::string& owner);

 private:
  struct NameLocks {
    std::mutex write;
    std::mutex save;
  };
  struct WriteJob {
    std::function<void()> run;      // counted in `jobs` until destroyed
    std::function<void()> refused;  // may be null
    std::string owner;
    bool counted = false;  // holds one of its owner's threads
  };
  struct WriteQueue {
    bool running = false;          // one of its jobs holds a thread
    std::deque<WriteJob> waiting;  // in arrival order
    // An owner one of whose threads is set aside for its oldest job here, which starts when
    // the running job ends; empty: none.
    std::string reserved_for;
  };
  // The collection writes of one owner whose threads are bounded: how many run, and the queue
  // of each of its waiting jobs, in arrival order.
  struct OwnerLine {
    std::size_t running = 0;
    std::deque<std::string> waiting;
  };
  NameLocks& locks_of(std::string_view collection);
  // Whether `owner`'s jobs in `queue` count against write_threads_per_owner.
  bool owner_bounded(const std::string& queue, const std::string& owner) const;
  // Under queues_mutex_: `owner` may take one more thread for a job of `queue`.
  bool owner_has_room_locked(const std::string& queue, const std::string& owner) const;
  // Under queues_mutex_: `q` (named `queue`) runs nothing; takes the job a thread was set aside
  // for, else its oldest job whose owner may take a thread, marks the queue running and counts
  // the job against its owner.
  std::optional<WriteJob> take_startable_locked(const std::string& queue, WriteQueue& q);
  // Under queues_mutex_: jobs that start now that `job` of `queue` has ended: while its owner
  // has a thread to spare, its oldest waiting jobs (or a thread set aside for one whose queue
  // runs), then the job of `queue` that may start.
  void starts_after_locked(const std::string& queue, const WriteJob& job,
                           std::vector<std::pair<std::string, WriteJob>>& starts);
  // Under queues_mutex_: forgets a queue that runs and holds nothing, and an owner likewise.
  void forget_idle_locked(const std::string& queue, const std::string& owner);
  // Runs `job` on the write pool, or on the calling thread when `here`.
  void start_write(const std::string& queue, WriteJob job, bool here = false);
  // Under queues_mutex_: undoes the start of `job`, whose thread could not be had.
  void unstart_locked(const std::string& queue, const WriteJob& job);

  // Entries live as long as the state: a name's locks stay the same objects.
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::unique_ptr<NameLocks>> locks_;
  // A queue is present while one of its jobs runs or waits.
  std::mutex queues_mutex_;
  std::unordered_map<std::string, WriteQueue> queues_;
  std::unordered_map<std::string, OwnerLine> owners_;  // under queues_mutex_
  std::atomic<bool> refusing_writes_{false};           // set under queues_mutex_

  struct RequestLine {
    std::size_t on_pool = 0;
    std::deque<std::pair<std::function<void()>, common::CancelFlag>> waiting;
  };
  // Puts `owner`'s job on the request pool; its slot goes on when the job ends or is dropped.
  void start_in_line(const std::string& owner, std::function<void()> job, common::CancelFlag gone);
  // A job of `owner` left the pool: its next waiting job takes the slot.
  void slot_freed(const std::string& owner);
  std::mutex request_lines_mutex_;
  std::unordered_map<std::string, RequestLine> request_lines_;  // an owner with jobs on the pool
  std::atomic<std::size_t> writes_running_{0};
};

}  // namespace halvex::services
