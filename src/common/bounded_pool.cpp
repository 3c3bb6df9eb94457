// BoundedPool: a queue under one mutex; idle threads wait on it, a new thread is made while
// the bound allows and none is idle.
#include "common/bounded_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

namespace halvex::common {

namespace {
// The pool whose thread this is; null elsewhere.
thread_local const BoundedPool* current_pool = nullptr;
}  // namespace

BoundedPool::BoundedPool(Options options)
    : name_(options.thread_name.substr(0, 15)),
      max_threads_(std::max<std::size_t>(1, options.max_threads)),
      idle_(options.idle) {}

BoundedPool::~BoundedPool() { shutdown(); }

void BoundedPool::submit(std::function<void()> job, CancelFlag cancelled) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // its captures go outside the lock
    return;
  }
  reap_finished();
  queue_.push_back({std::move(job), std::move(cancelled)});
  // An idle thread woken for an earlier job still counts as idle until it takes that job: a
  // job needs a thread of its own unless the idle ones outnumber the queue.
  if (idle_count_ > 0) cv_.notify_one();
  if (queue_.size() <= idle_count_) return;
  if (live_ >= max_threads_) return;  // a busy thread takes it when it is free
  ++live_;
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    --live_;
    if (live_ == 0) {
      queue_.pop_back();
      throw;  // nothing would ever run the job
    }
  }
}

bool BoundedPool::on_own_thread() const { return current_pool == this; }

bool BoundedPool::run_and_wait(std::function<void()> job) {
  if (on_own_thread()) {
    job();
    return true;
  }
  auto ran = std::make_shared<std::promise<bool>>();
  std::future<bool> done = ran->get_future();
  // The guard's destructor answers false when the job is destroyed unrun.
  struct Answer {
    std::shared_ptr<std::promise<bool>> ran;
    bool set = false;
    ~Answer() {
      if (!set) ran->set_value(false);
    }
  };
  auto answer = std::make_shared<Answer>();
  answer->ran = ran;
  submit([answer, job = std::move(job)] {
    job();
    answer->set = true;
    answer->ran->set_value(true);
  });
  answer.reset();
  return done.get();
}

void BoundedPool::run_on_idle_threads(const std::function<void()>& work,
                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (stopping_ || idle_count_ == 0) return;
  idle_work_ = std::make_shared<const std::function<void()>>(work);
  const std::uint64_t round = ++idle_round_;
  idle_left_ = idle_count_;
  cv_.notify_all();
  idle_done_.wait_for(lock, limit, [&] { return idle_left_ == 0 || idle_round_ != round; });
}

void BoundedPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    cv_.notify_all();
  }
  dropped.clear();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BoundedPool::thread_count() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t BoundedPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t BoundedPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return idle_count_;
}

std::uint64_t BoundedPool::skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

void BoundedPool::run() {
  pthread_setname_np(pthread_self(), name_.c_str());
  current_pool = this;
  std::unique_lock lock(mu_);
  std::uint64_t round = idle_round_;  // a thread made after a round has nothing to hand back
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_count_;
      const std::uint64_t before = round;
      const bool woke = cv_.wait_for(
          lock, idle_, [&] { return stopping_ || !queue_.empty() || idle_round_ != before; });
      --idle_count_;
      if (!woke) {  // idle too long: end, and let the next submit join this thread
        finished_.push_back(std::this_thread::get_id());
        break;
      }
      if (idle_round_ != round) {
        round = idle_round_;
        const auto work = idle_work_;
        lock.unlock();
        if (work) (*work)();
        lock.lock();
        if (round == idle_round_ && idle_left_ > 0 && --idle_left_ == 0) idle_done_.notify_all();
        continue;
      }
    }
    if (stopping_) break;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    const bool skip = entry.cancelled && entry.cancelled->load(std::memory_order_acquire);
    if (skip) ++skipped_;
    lock.unlock();
    if (!skip) entry.job();
    entry = {};  // the job's captures go before the thread counts as free again
    lock.lock();
  }
  --live_;
}

void BoundedPool::reap_finished() {
  for (const auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace halvex::common
