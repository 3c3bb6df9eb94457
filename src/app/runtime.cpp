// The task runtime: an Asio io_context run by the worker threads, and two bounded pools of
// threads made on demand.
#include "app/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "common/allocator.hpp"

namespace halvex::app {

namespace asio = boost::asio;

// Runs short tasks on worker threads that share one io_context, and blocking jobs on four bounded
// pools. The spawn functions only queue: spawn() posts to the io_context, the others submit to
// their pool. create() fills Impl and then starts the workers, and shutdown() takes it apart in a
// fixed order: work guard and io_context, workers, pools, signal sets. Impl sits on the heap, so
// workers and signal waits can hold plain pointers into it until shutdown() has joined the
// threads.
std::size_t default_pool_threads(std::size_t cpus) {
  // One processor gives 4, raised to 8; 16 give 64; 200 give 800, cut to 512.
  return std::clamp<std::size_t>(4 * cpus, 8, 512);
}

struct Runtime::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no task is queued; without it idle workers would end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<common::BoundedPool> blocking;
  std::shared_ptr<common::BoundedPool> request;
  std::shared_ptr<common::BoundedPool> write;
  std::shared_ptr<common::BoundedPool> server_write;
  std::mutex signals_mu;
  // Owns the sets for as long as signals must be caught: destroying a set cancels its wait and
  // removes its registrations.
  std::vector<std::unique_ptr<asio::signal_set>> signal_sets;
  bool stopped = false;
  // Atomic because leave_running_jobs() may be called on one thread while another is in
  // shutdown().
  std::atomic<bool> leave_jobs{false};
  std::uint64_t quiet_work_id = 0;  // common::add_quiet_release_work
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Has no effect after an explicit shutdown(). Otherwise the join in it is essential, since
// destroying a joinable std::thread calls std::terminate.
Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->work.emplace(asio::make_work_guard(impl->io));
  const std::size_t cpus = common::available_processors();
  auto bound = [&](std::size_t given) { return given != 0 ? given : default_pool_threads(cpus); };
  impl->blocking = std::make_shared<common::BoundedPool>(
      common::BoundedPool::Options{.thread_name = "halvex-blocking",
                                   .max_threads = bound(options.max_blocking_threads),
                                   .idle = options.blocking_idle});
  impl->request = std::make_shared<common::BoundedPool>(
      common::BoundedPool::Options{.thread_name = "halvex-request",
                                   .max_threads = bound(options.max_request_threads),
                                   .idle = options.blocking_idle});
  impl->write = std::make_shared<common::BoundedPool>(
      common::BoundedPool::Options{.thread_name = "halvex-write",
                                   .max_threads = bound(options.max_write_threads),
                                   .idle = options.blocking_idle});
  // The server-wide write queue runs one job at a time: one thread serves it.
  impl->server_write = std::make_shared<common::BoundedPool>(common::BoundedPool::Options{
      .thread_name = "halvex-srvwrite", .max_threads = 1, .idle = options.blocking_idle});
  // Once writes pause, each idle pool thread frees a block, so that glibc hands back the free
  // top its arena kept from the burst (a request's converted documents, a write's parse).
  impl->quiet_work_id = common::add_quiet_release_work(
      [pools = std::vector<std::weak_ptr<common::BoundedPool>>{impl->request, impl->blocking,
                                                               impl->write, impl->server_write}] {
        // The callback holds weak pointers so that it does not keep a pool alive; a pool that is
        // already gone is skipped.
        for (const auto& weak : pools) {
          if (const auto pool = weak.lock()) {
            pool->run_on_idle_threads(common::nudge_thread_arena, std::chrono::milliseconds(20));
          }
        }
      });
  // From here on every exit path runs shutdown() through the destructor. The local impl is empty
  // after the move, so the code below goes through rt->impl_.
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  std::size_t n = options.worker_threads;
  if (n == 0) n = cpus;
  try {
    for (std::size_t i = 0; i < n; ++i) {
      rt->impl_->workers.emplace_back([io = &rt->impl_->io] {
        // Linux limits a thread name to 15 characters; a longer one is rejected and the thread
        // keeps its old name.
        pthread_setname_np(pthread_self(), "halvex-worker");
        // An exception that leaves a task comes out of run() and ends the process through
        // std::terminate, so tasks must catch their own.
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    // If the fourth of eight threads fails to start, the three running ones are stopped and joined
    // before the error is returned.
    rt->shutdown();
    return fail(ErrorKind::Internal, fmt::format("failed to spawn thread: {}", e.what()));
  }
  return rt;
}

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { impl_->blocking->submit(std::move(job)); }

void Runtime::spawn_for_request(std::function<void()> job, common::CancelFlag gone) {
  impl_->request->submit(std::move(job), std::move(gone));
}

void Runtime::spawn_write(std::function<void()> job) { impl_->write->submit(std::move(job)); }

void Runtime::spawn_server_write(std::function<void()> job) {
  impl_->server_write->submit(std::move(job));
}

std::size_t Runtime::max_write_threads() const { return impl_->write->max_threads(); }

std::size_t Runtime::max_blocking_threads() const { return impl_->blocking->max_threads(); }

std::size_t Runtime::max_request_threads() const { return impl_->request->max_threads(); }

Status Runtime::on_first_signal(const std::vector<int>& signals, std::function<void(int)> handler,
                                int* failed_signal) {
  auto set = std::make_unique<asio::signal_set>(impl_->io);
  for (const int signo : signals) {
    boost::system::error_code ec;
    set->add(signo, ec);
    if (ec) {
      if (failed_signal != nullptr) *failed_signal = signo;
      // Returning destroys the set, which also drops the signals added to it before the failing
      // one. A caller can then register a smaller list afresh.
      return fail(ErrorKind::Internal, ec.message());
    }
  }
  // Taken before the move; the set itself stays at the same heap address when the vector grows.
  auto* raw = set.get();
  {
    std::lock_guard lock(impl_->signals_mu);
    impl_->signal_sets.push_back(std::move(set));
  }
  // After the first signal the set stays registered with no wait pending: Asio keeps later
  // deliveries to itself, so they no longer end the process.
  raw->async_wait([handler = std::move(handler)](const boost::system::error_code& ec, int signo) {
    // A cancelled wait, for example when the set is destroyed, carries no signal, so the handler
    // must not run.
    if (ec == asio::error::operation_aborted) return;
    handler(signo);
  });
  return {};
}

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  common::remove_quiet_release_work(impl_->quiet_work_id);
  impl_->work.reset();
  // Releasing the guard alone would let the workers finish the whole queue; stop() makes run()
  // return without starting the tasks still queued.
  impl_->io.stop();
  for (auto& t : impl_->workers) {
    // The workers are joined before the pools close, so a task that is still running can submit to
    // an open pool. A worker calling shutdown() would try to join itself.
    if (t.joinable()) t.join();
  }
  // Read once, so a leave_running_jobs() call that comes after this point no longer changes the
  // shutdown.
  if (!impl_->leave_jobs.load()) {
    impl_->write->shutdown();
    impl_->server_write->shutdown();
    impl_->request->shutdown();
    impl_->blocking->shutdown();
  }
  std::lock_guard lock(impl_->signals_mu);
  // Cleared last: until the pools are done, a repeated SIGTERM is still caught instead of ending
  // the process in the middle of a job.
  impl_->signal_sets.clear();
}

void Runtime::leave_running_jobs() { impl_->leave_jobs.store(true); }

bool Runtime::leaves_running_jobs() const { return impl_->leave_jobs.load(); }

}  // namespace halvex::app
