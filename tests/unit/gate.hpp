// A door test jobs wait at until the test opens it: unit tests hold work on gates instead of
// waiting on the clock.
#pragma once

#include <condition_variable>
#include <mutex>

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

}  // namespace halvex::test_support
