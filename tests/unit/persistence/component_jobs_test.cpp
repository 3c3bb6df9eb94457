// Component jobs: side by side on kept threads, failures in job order, exceptions reported.
#include "persistence/component_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvex::persistence {
namespace {

std::string describe(std::string_view name, const char* what) {
  return std::string(name) + ": " + what;
}

// Jobs that each wait until all have started: they only finish if they run side by side.
std::vector<ComponentJob> rendezvous_jobs(std::size_t n, std::vector<std::thread::id>& ids) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable all_in;
    std::size_t arrived = 0;
  };
  auto shared = std::make_shared<Shared>();
  ids.assign(n, {});
  std::vector<ComponentJob> jobs;
  for (std::size_t i = 0; i < n; ++i) {
    jobs.push_back({"job", [shared, n, i, &ids]() -> Status {
                      ids[i] = std::this_thread::get_id();
                      std::unique_lock lock(shared->mutex);
                      ++shared->arrived;
                      shared->all_in.notify_all();
                      if (!shared->all_in.wait_for(lock, std::chrono::seconds(10),
                                                   [&] { return shared->arrived == n; })) {
                        return std::unexpected(Error{ErrorKind::Other, "not side by side", 0});
                      }
                      return {};
                    }});
  }
  return jobs;
}

TEST(ComponentJobs, RunSideBySideOnKeptThreads) {
  std::vector<std::thread::id> first, second;
  ASSERT_TRUE(run_component_jobs(rendezvous_jobs(6, first), "test", describe));
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 6u);
  release_component_thread_memory();  // every idle thread nudged; returns once they are done
  ASSERT_TRUE(run_component_jobs(rendezvous_jobs(6, second), "test", describe));
  // The threads of the first run were idle again, so the second run took them.
  const std::set<std::thread::id> before(first.begin(), first.end());
  for (const auto& id : second) EXPECT_TRUE(before.contains(id));
}

TEST(ComponentJobs, FirstFailureInJobOrderAndExceptions) {
  std::vector<ComponentJob> jobs = {
      {"ok", [] { return Status{}; }},
      {"thrown", []() -> Status { throw std::runtime_error("boom"); }},
      {"failed",
       [] {
         return Status(std::unexpected(Error{ErrorKind::Io, "disk", 5}));
       }},
  };
  const Status st = run_component_jobs(jobs, "test", describe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Other);
  EXPECT_EQ(st.error().message, "thrown: boom");
  EXPECT_TRUE(run_component_jobs({}, "test", describe));
}

}  // namespace
}  // namespace halvex::persistence
