// BuildLock: a ticket lock.
#include "services/build_lock.hpp"

namespace halvex::services {

void BuildLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void BuildLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Every waiter has to wake, because only the one whose ticket equals the new serving_ can go on;
  // notify_one could wake another, which would sleep again.
  turn_.notify_all();
}

std::uint64_t BuildLock::tickets_drawn() {
  std::lock_guard lock(mutex_);
  return next_ticket_;
}

}  // namespace halvex::services
