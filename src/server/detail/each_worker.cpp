#include "server/detail/each_worker.hpp"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace halvex::server::detail {

std::size_t run_on_each_worker(boost::asio::io_context& io, std::size_t workers, void (*fn)(),
                               std::chrono::milliseconds wait) {
  struct Rendezvous {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::size_t ran = 0;
    std::size_t ended = 0;
    bool abandoned = false;  // a task gave up: no other runs `fn`
  };
  auto r = std::make_shared<Rendezvous>();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (std::size_t i = 0; i < workers; ++i) {
    boost::asio::post(io, [r, workers, fn, deadline] {
      std::unique_lock lock(r->mu);
      ++r->arrived;
      r->cv.notify_all();
      const bool all =
          r->cv.wait_until(lock, deadline, [&] { return r->arrived >= workers || r->abandoned; });
      // Once one task has given up, a thread freed from it could take a second task.
      if (!all || r->abandoned) {
        r->abandoned = true;
      } else {
        lock.unlock();
        fn();
        lock.lock();
        ++r->ran;
      }
      ++r->ended;
      r->cv.notify_all();
    });
  }
  std::unique_lock lock(r->mu);
  // A task still queued past the deadline gives up as soon as it runs.
  r->cv.wait_until(lock, deadline + wait, [&] { return r->ended >= workers; });
  return r->ran;
}

}  // namespace halvex::server::detail
