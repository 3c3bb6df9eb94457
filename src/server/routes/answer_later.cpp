// Answers given later from a pool thread, and the bound on concurrent waits.
#include "server/routes/answer_later.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "server/provider_pool.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {
namespace {

// Each answer_from_* function shares one PendingResponse between two sides: the response returned
// at once, which carries it, and the pool task, which completes it with what run_job yields. Since
// run_job turns a thrown exception into the caller's failure answer, a job that throws still
// completes its pending response. WaitBound is separate from this path and counts places with a
// single atomic. The two hold functions poll for a file and return at once when their environment
// variable is unset or empty.
constexpr const char* kTarget = "halvex::server::routes";

// The job's answer, or the failure's when it throws.
Response run_job(const std::function<Response()>& job, const JobFailureAnswer& failed) {
  try {
    return job();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown failure");
  }
}

Response later(std::shared_ptr<PendingResponse> pending) {
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace

Response answer_from_blocking_pool(CollectionsState& state, std::function<Response()> job,
                                   JobFailureAnswer failed) {
  auto pending = std::make_shared<PendingResponse>();
  // The task keeps its own reference to `pending`, so the object outlives a response that is
  // dropped early. It is copied here because the local pointer is moved into the response below.
  state.run_blocking([pending, job = std::move(job), failed = std::move(failed)] {
    pending->complete(run_job(job, failed));
  });
  return later(std::move(pending));
}

Response answer_from_request_pool(CollectionsState& state, std::function<Response()> job,
                                  JobFailureAnswer failed, common::CancelFlag gone) {
  auto pending = std::make_shared<PendingResponse>();
  state.run_for_request([pending, job = std::move(job),
                         failed = std::move(failed)] { pending->complete(run_job(job, failed)); },
                        std::move(gone));
  return later(std::move(pending));
}

Response answer_from_request_pool(CollectionsState& state, std::function<Response()> job,
                                  JobFailureAnswer failed, common::CancelFlag gone,
                                  const std::string& owner) {
  auto pending = std::make_shared<PendingResponse>();
  state.run_for_request([pending, job = std::move(job),
                         failed = std::move(failed)] { pending->complete(run_job(job, failed)); },
                        std::move(gone), owner);
  return later(std::move(pending));
}

Response answer_from_provider_pool(std::function<Response()> job, JobFailureAnswer failed,
                                   common::CancelFlag gone) {
  auto pending = std::make_shared<PendingResponse>();
  run_on_provider_pool([pending, job = std::move(job),
                        failed = std::move(failed)] { pending->complete(run_job(job, failed)); },
                       std::move(gone));
  return later(std::move(pending));
}

std::shared_ptr<void> WaitBound::try_take() {
  // Adds first and judges by the previous value: with max_ 2 and both places taken, fetch_add
  // returns 2, the add is undone and the caller gets null. Until the undo, taken() can read above
  // max_.
  if (used_.fetch_add(1, std::memory_order_acq_rel) >= max_) {
    used_.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
  }
  // The pointer owns no memory: its deleter only gives the place back, so the bound itself is not
  // deleted.
  return std::shared_ptr<void>(
      this, [](WaitBound* bound) { bound->used_.fetch_sub(1, std::memory_order_acq_rel); });
}

namespace {

// Waits while `file` exists, after logging `event` once.
void hold_while_file_exists(const std::string& file, std::string_view event, std::string_view field,
                            std::string_view what) {
  if (file.empty()) return;
  // With an error_code, exists() reports a failed look-up as false instead of throwing, which ends
  // the wait.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  log::info(kTarget, event, {{field, std::string(what)}});
  while (std::filesystem::exists(file, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return std::string(v != nullptr ? v : "");
}

}  // namespace

void hold_job_for_tests(std::string_view job) {
  // The variable is read once, on the first call, while the file it names is looked up on each
  // call.
  static const std::string file = env_text("HALVEX_TEST_HOLD_JOB_FILE");
  hold_while_file_exists(file, "Job held", "job", job);
}

void hold_checked_for_tests(std::string_view request) {
  static const std::string file = env_text("HALVEX_TEST_HOLD_CHECKED_FILE");
  hold_while_file_exists(file, "Checked request held", "request", request);
}

}  // namespace halvex::server
