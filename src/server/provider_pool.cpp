// The provider pool: a bounded pool whose threads are made as calls need them, created on
// first use. It is never destroyed: a provider that holds its answer must not hold up the end
// of the process.
#include "server/provider_pool.hpp"

#include "common/bounded_pool.hpp"
#include "persistence/test_hold.hpp"

namespace halvex::server {

namespace {

thread_local bool provider_thread = false;

// Test seam: while the file that HALVEX_TEST_HOLD_PROVIDER_FILE names exists, a job that takes a
// thread of the pool waits before it runs (logging "Provider job held"), as if every thread
// were busy: a test can change what the job will find (end its key) before it starts.
void hold_provider_job_for_tests() {
  persistence::hold_while_file_exists("HALVEX_TEST_HOLD_PROVIDER_FILE", "halvex::server",
                                      "Provider job held", {});
}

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
        hold_provider_job_for_tests();
        job();
      },
      std::move(cancelled));
}

Response answer_on_provider_pool(Request request, std::function<Response(Request&)> handler) {
  auto pending = std::make_shared<PendingResponse>();
  common::CancelFlag gone = request.gone;
  run_on_provider_pool(
      [request = std::move(request), pending, handler = std::move(handler)]() mutable {
        pending->complete_from([&] { return handler(request); });
        request.queued_body.reset();  // answered: the body and its parsed form are gone
      },
      std::move(gone));
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace halvex::server
