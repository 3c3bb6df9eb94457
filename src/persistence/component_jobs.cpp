#include "persistence/component_jobs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/allocator.hpp"
#include "common/log.hpp"
#include "persistence/archive.hpp"

namespace halvex::persistence {

namespace {

// The threads that run component jobs. They are kept rather than started per job: a thread
// that ends leaves its malloc arena, with the free top its buffers left, resident and out of
// reach, while a kept one can be asked to hand that top back (release_component_thread_memory).
// A job takes an idle thread, or a new one when none is idle, so jobs still run side by side.
class ComponentThreads {
 public:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> task;
    std::function<void()> done;
    bool idle = false;  // guarded by the pool's mutex
  };

  // Never destroyed: its threads wait on it for the life of the process.
  static ComponentThreads& instance() {
    static ComponentThreads* const pool = new ComponentThreads;
    return *pool;
  }

  // An idle worker, now busy, or a new one. Throws std::system_error when no thread starts.
  Worker* acquire() {
    std::lock_guard lock(mutex_);
    for (Worker* w : workers_) {
      if (w->idle) {
        w->idle = false;
        return w;
      }
    }
    auto w = std::make_unique<Worker>();
    std::thread([this, w = w.get()] { loop(w); }).detach();
    workers_.push_back(w.release());
    return workers_.back();
  }

  // The idle workers, each now busy.
  std::vector<Worker*> acquire_idle() {
    std::lock_guard lock(mutex_);
    std::vector<Worker*> out;
    for (Worker* w : workers_) {
      if (w->idle) {
        w->idle = false;
        out.push_back(w);
      }
    }
    return out;
  }

  // Runs `task` on `w`, then offers `w` again and calls `done` (so that a caller woken by
  // `done` finds the worker idle).
  static void submit(Worker* w, std::function<void()> task, std::function<void()> done) {
    std::lock_guard lock(w->mutex);
    w->task = std::move(task);
    w->done = std::move(done);
    w->wake.notify_one();
  }

 private:
  void loop(Worker* w) {
    for (;;) {
      std::function<void()> task;
      std::function<void()> done;
      {
        std::unique_lock lock(w->mutex);
        w->wake.wait(lock, [w] { return static_cast<bool>(w->task); });
        task = std::move(w->task);
        done = std::move(w->done);
        w->task = nullptr;
        w->done = nullptr;
      }
      task();
      task = nullptr;  // the job's captures go before the worker is offered again
      {
        std::lock_guard lock(mutex_);
        w->idle = true;
      }
      if (done) done();
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> workers_;
};

// Counts finished tasks; wait() returns once `n` have finished.
class Completion {
 public:
  void finished() {
    std::lock_guard lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  void wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
};

}  // namespace

Status run_component_jobs(std::span<const ComponentJob> jobs, std::string_view event,
                          std::string (*exception_message)(std::string_view name,
                                                           const char* what)) {
  std::vector<Status> results(jobs.size());
  std::optional<Error> spawn_error;
  Completion completion;
  std::size_t started = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto run = [&, i] {
      try {
        const auto t0 = std::chrono::steady_clock::now();
        results[i] = jobs[i].run();
        if (log::enabled(log::Level::Debug, kIndexTarget)) {
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
          log::debug(kIndexTarget, event,
                     {{"component", jobs[i].name}, {"us", static_cast<std::int64_t>(us)}});
        }
      } catch (const std::exception& e) {
        results[i] = fail(ErrorKind::Other, exception_message(jobs[i].name, e.what()));
      }
    };
    try {
      ComponentThreads::Worker* w = ComponentThreads::instance().acquire();
      ComponentThreads::submit(w, std::move(run), [&completion] { completion.finished(); });
      ++started;
    } catch (const std::system_error& e) {
      spawn_error = Error{ErrorKind::Io, fmt::format("failed to spawn thread: {}", e.what()),
                          e.code().value()};
      break;
    } catch (const std::exception& e) {  // no memory for the worker: the started jobs still
                                         // point into this frame, so wait for them
      spawn_error = Error{ErrorKind::Io, fmt::format("failed to spawn thread: {}", e.what()), 0};
      break;
    }
  }
  completion.wait(started);
  if (spawn_error) return fail(*spawn_error);
  for (Status& r : results) {
    if (!r) return fail(std::move(r.error()));
  }
  return {};
}

void release_component_thread_memory() {
  std::vector<ComponentThreads::Worker*> idle = ComponentThreads::instance().acquire_idle();
  Completion completion;
  for (ComponentThreads::Worker* w : idle) {
    ComponentThreads::submit(w, common::nudge_thread_arena,
                             [&completion] { completion.finished(); });
  }
  completion.wait(idle.size());
}

}  // namespace halvex::persistence
