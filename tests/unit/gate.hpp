// A door test jobs wait at until the test opens it, and a record of what the jobs did: unit
// tests hold work on gates instead of waiting on the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace halvex::test_support {

class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What ran, in order, with a wait for a count.
class Record {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // What was seen once there are at least `n` entries, or after `limit` (a bound, never a
  // speed: a wedge fails the test instead of hanging it).
  std::vector<std::string> wait_for(
      std::size_t n, std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }
  // The first `n` entries once there are that many (fewer after the bound): what a test checks
  // while later jobs may already be adding more.
  std::vector<std::string> first(std::size_t n) {
    auto seen = wait_for(n);
    if (seen.size() > n) seen.resize(n);
    return seen;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

}  // namespace halvex::test_support
