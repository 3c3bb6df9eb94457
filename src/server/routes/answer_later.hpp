// Handlers that wait on a job answer from the job's thread: the I/O worker that took the
// request returns at once, so a slow disk, a held outside service or a long job never keeps
// other requests (GET /health among them) from being served.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded_pool.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"

namespace halvex::server {

// The answer of a job that ended by an exception; the argument is the exception's text.
using JobFailureAnswer = std::function<Response(std::string_view what)>;

// Runs `job` on the blocking pool (the server's own disk work and jobs) and returns the
// response that says the answer comes later. The job runs to its end even when the client
// has left meanwhile; a job that throws answers `failed`.
Response answer_from_blocking_pool(CollectionsState& state, std::function<Response()> job,
                                   JobFailureAnswer failed);

// The same on the request pool, for a job that may wait on blocking-pool jobs of its own (a
// blocking-pool job that did could wait forever once the pool is full of such jobs). A job
// whose client has gone (`gone` set) before it starts is dropped unrun, with its captures.
Response answer_from_request_pool(CollectionsState& state, std::function<Response()> job,
                                  JobFailureAnswer failed, common::CancelFlag gone);
// The same as one of `owner`'s jobs: CollectionsState::run_for_request's owner line.
Response answer_from_request_pool(CollectionsState& state, std::function<Response()> job,
                                  JobFailureAnswer failed, common::CancelFlag gone,
                                  const std::string& owner);

// The same on the provider pool, for calls to outside services. A job whose client has gone
// (`gone` set) before it starts is dropped unrun, with its captures.
Response answer_from_provider_pool(std::function<Response()> job, JobFailureAnswer failed,
                                   common::CancelFlag gone);

// A bound on the waits that one kind of request may hold at once (requests that need no API
// key must not be able to take every pool thread).
class WaitBound {
 public:
  explicit WaitBound(std::size_t max) : max_(max) {}
  WaitBound(const WaitBound&) = delete;
  WaitBound& operator=(const WaitBound&) = delete;

  // One place, held until the last copy of the returned pointer is dropped; null when all
  // are taken. The bound must outlive every place taken. Any thread.
  std::shared_ptr<void> try_take();
  std::size_t max() const { return max_; }
  std::size_t taken() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t max_;
};

// Test seam: while the file that HALVEX_TEST_HOLD_JOB_FILE names exists, the snapshot,
// compaction and analytics flush jobs wait before they start (logging "Job held" with `job`), so
// that a test can hold many of them at once and release them by removing the file.
void hold_job_for_tests(std::string_view job);

// Test seam: while the file that HALVEX_TEST_HOLD_CHECKED_FILE names exists, a request whose
// collections have been checked against its key waits before it uses them (logging "Checked
// request held" with `request`), so that a test can change the aliases in between.
void hold_checked_for_tests(std::string_view request);

}  // namespace halvex::server
