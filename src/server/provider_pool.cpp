// The provider pool over an Asio thread pool created on first use. It is never destroyed: a
// provider that holds its answer must not hold up the end of the process.
#include "server/provider_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halvex::server {

namespace {

thread_local bool provider_thread = false;

}  // namespace

bool on_provider_pool() { return provider_thread; }

void run_on_provider_pool(std::function<void()> job) {
  static auto* pool = new boost::asio::thread_pool(kProviderThreads);
  boost::asio::post(*pool, [job = std::move(job)] {
    provider_thread = true;
    job();
  });
}

Response answer_on_provider_pool(Request request, std::function<Response(Request&)> handler) {
  auto pending = std::make_shared<PendingResponse>();
  run_on_provider_pool(
      [request = std::move(request), pending, handler = std::move(handler)]() mutable {
        try {
          pending->complete(handler(request));
        } catch (...) {
          pending->complete(Response::text(500, "Internal Server Error"));
        }
      });
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace halvex::server
