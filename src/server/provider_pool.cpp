// The provider pool over an Asio thread pool created on first use. It is never destroyed: a
// provider that holds its answer must not hold up the end of the process.
#include "server/provider_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace halvex::server {

void run_on_provider_pool(std::function<void()> job) {
  static auto* pool = new boost::asio::thread_pool(kProviderThreads);
  boost::asio::post(*pool, std::move(job));
}

}  // namespace halvex::server
