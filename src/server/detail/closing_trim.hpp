// When closed connections ask for the quiet trim: once every so many closings, and at most
// once while the trim asked for has not run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace halvex::server::detail {

class ClosingTrim {
 public:
  // `ask` asks for the trim (release_free_memory_when_quiet, which takes a mutex and wakes the
  // trim's thread); it is called from the closing thread.
  ClosingTrim(std::uint64_t every, std::function<void()> ask)
      : every_(every), ask_(std::move(ask)) {}
  ClosingTrim(const ClosingTrim&) = delete;
  ClosingTrim& operator=(const ClosingTrim&) = delete;

  // One connection closed. Asks for the trim when `every` closings have come since the last
  // ask and no trim is pending: while one is, a closing costs one atomic add, and the first
  // closing after it ran asks again if `every` came meanwhile, so a burst still gives back what
  // its last closings freed. True when this call asked. Any thread.
  bool closed();
  // The trim ran (its quiet work calls this). Any thread.
  void trimmed() { pending_.store(false, std::memory_order_relaxed); }
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t every_;
  const std::function<void()> ask_;
  std::atomic<std::uint64_t> closed_{0};
  std::atomic<bool> pending_{false};
};

}  // namespace halvex::server::detail
