// When closed connections ask for the quiet trim.
#include "server/detail/closing_trim.hpp"

namespace halvex::server::detail {

bool ClosingTrim::closed() {
  if (closed_.fetch_add(1, std::memory_order_relaxed) + 1 < every_) return false;
  // A read first: while a trim is pending the flag's cache line stays shared between threads.
  if (pending_.load(std::memory_order_relaxed) ||
      pending_.exchange(true, std::memory_order_relaxed)) {
    return false;
  }
  closed_.store(0, std::memory_order_relaxed);
  ask_();
  return true;
}

}  // namespace halvex::server::detail
