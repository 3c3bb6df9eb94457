// BuildLock: the server-wide lock of collection creation, drops and binary imports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace halvex::services {

// A lock with one holder whose waiters are served in arrival order (tickets). Unlike a
// std::mutex it may be released by another thread than the one that took it, so a drop can
// hand it to its clean-up job. Meets BasicLockable: std::lock_guard works with it.
class BuildLock {
 public:
  void lock();
  void unlock();
  // Tickets handed out so far (holders past and present, and waiters).
  std::uint64_t tickets_drawn();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace halvex::services
