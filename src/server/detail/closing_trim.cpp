// When closed connections ask for the quiet trim.
#include "server/detail/closing_trim.hpp"

namespace halvex::server::detail {

bool ClosingTrim::closed() {
  const std::uint64_t n = closings_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n - asked_at_.load(std::memory_order_relaxed) < every_) return false;
  // A read first: while a trim is pending the flag's cache line stays shared between threads.
  if (pending_.load(std::memory_order_relaxed) ||
      pending_.exchange(true, std::memory_order_relaxed)) {
    return false;
  }
  asked_at_.store(n, std::memory_order_relaxed);
  ask_();
  return true;
}

bool ClosingTrim::trimmed() {
  if (!pending_.load(std::memory_order_relaxed)) return true;  // a pass others asked for
  const std::uint64_t n = closings_.load(std::memory_order_relaxed);
  if (n != asked_at_.load(std::memory_order_relaxed)) {
    asked_at_.store(n, std::memory_order_relaxed);
    ask_();
    return false;
  }
  pending_.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace halvex::server::detail
