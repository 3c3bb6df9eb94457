// The task runtime: an Asio io_context run by the worker threads, and an on-demand pool of
// threads for blocking jobs.
#include "app/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace halvex::app {

namespace asio = boost::asio;

namespace {

// Blocking jobs: a queue, idle threads wait on it, a new thread is made when none is idle.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
      : max_threads_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

  ~BlockingPool() { shutdown(); }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    reap_finished();
    queue_.push_back(std::move(job));
    if (idle_count_ > 0) {
      cv_.notify_one();
      return;
    }
    if (live_ >= max_threads_) return;  // a busy thread takes it when it is free
    ++live_;
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      --live_;
      if (live_ == 0) throw;  // nothing would ever run the job
    }
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
      cv_.notify_all();
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "halvex-blocking");
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        ++idle_count_;
        const bool woke = cv_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
        --idle_count_;
        if (!woke) {  // idle too long: end, and let the next submit join this thread
          finished_.push_back(std::this_thread::get_id());
          break;
        }
      }
      if (stopping_) break;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --live_;
  }

  // Joins the threads that ended for idleness (they hold no lock any more). Under mu_.
  void reap_finished() {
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

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  std::size_t live_ = 0;
  std::size_t idle_count_ = 0;
  bool stopping_ = false;
};

// The processors this process may run on (affinity, container cpusets), at least 1.
std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> blocking;
  std::mutex signals_mu;
  std::vector<std::unique_ptr<asio::signal_set>> signal_sets;
  bool stopped = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->work.emplace(asio::make_work_guard(impl->io));
  impl->blocking =
      std::make_unique<BlockingPool>(options.max_blocking_threads, options.blocking_idle);
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  std::size_t n = options.worker_threads;
  if (n == 0) n = available_cpus();
  try {
    for (std::size_t i = 0; i < n; ++i) {
      rt->impl_->workers.emplace_back([io = &rt->impl_->io] {
        pthread_setname_np(pthread_self(), "halvex-worker");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    rt->shutdown();
    return fail(ErrorKind::Internal, fmt::format("failed to spawn thread: {}", e.what()));
  }
  return rt;
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { impl_->blocking->submit(std::move(job)); }

Status Runtime::on_first_signal(const std::vector<int>& signals, std::function<void(int)> handler,
                                int* failed_signal) {
  auto set = std::make_unique<asio::signal_set>(impl_->io);
  for (const int signo : signals) {
    boost::system::error_code ec;
    set->add(signo, ec);
    if (ec) {
      if (failed_signal != nullptr) *failed_signal = signo;
      return fail(ErrorKind::Internal, ec.message());
    }
  }
  auto* raw = set.get();
  {
    std::lock_guard lock(impl_->signals_mu);
    impl_->signal_sets.push_back(std::move(set));
  }
  // After the first signal the set stays registered with no wait pending: Asio keeps later
  // deliveries to itself, so they no longer end the process.
  raw->async_wait([handler = std::move(handler)](const boost::system::error_code& ec, int signo) {
    if (ec == asio::error::operation_aborted) return;
    handler(signo);
  });
  return {};
}

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    if (t.joinable()) t.join();
  }
  impl_->blocking->shutdown();
  std::lock_guard lock(impl_->signals_mu);
  impl_->signal_sets.clear();
}

}  // namespace halvex::app
