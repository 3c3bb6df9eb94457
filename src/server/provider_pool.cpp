// The provider pool: a bounded pool whose threads are made as calls need them, created on
// first use. It is never destroyed: a provider that holds its answer must not hold up the end
// of the process.
#include "server/provider_pool.hpp"

#include "common/bounded_pool.hpp"

namespace halvex::server {

namespace {

thread_local bool provider_thread = false;

common::BoundedPool& pool() {
  static auto* p =
      new common::BoundedPool({.thread_name = "halvex-provider", .max_threads = kProviderThreads});
  return *p;
}

}  // namespace

bool on_provider_pool() { return provider_thread; }

void spawn_provider_job(std::function<void()> job) {
  if (on_provider_pool()) {
    job();
  } else {
    run_on_provider_pool(std::move(job));
  }
}

void run_on_provider_pool(std::function<void()> job, common::CancelFlag cancelled) {
  pool().submit(
      [job = std::move(job)] {
        provider_thread = true;
        job();
      },
      std::move(cancelled));
}

Response answer_on_provider_pool(Request request, std::function<Response(Request&)> handler) {
  auto pending = std::make_shared<PendingResponse>();
  common::CancelFlag gone = request.gone;
  run_on_provider_pool(
      [request = std::move(request), pending, handler = std::move(handler)]() mutable {
        request.queued_body.reset();  // its turn has come: the body no longer waits
        pending->complete_from([&] { return handler(request); });
      },
      std::move(gone));
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace halvex::server
