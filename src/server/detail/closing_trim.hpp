// When closed connections ask for the quiet trim: once every so many closings, at most once
// while the trim asked for is pending, and again from the trim's own pass while closings go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace halvex::server::detail {

class ClosingTrim {
 public:
  // `ask` asks for the trim (release_free_memory_when_quiet, which takes a mutex and wakes the
  // trim's thread).
  ClosingTrim(std::uint64_t every, std::function<void()> ask)
      : every_(every), ask_(std::move(ask)) {}
  ClosingTrim(const ClosingTrim&) = delete;
  ClosingTrim& operator=(const ClosingTrim&) = delete;

  // One connection closed. Asks for the trim once `every` closings have come since the last
  // ask and none is pending; while one is, a closing costs one atomic add. True when this call
  // asked. Any thread.
  bool closed();
  // The trim's pass begins. True when no closing came since the last ask: the pass follows the
  // burst's last closing and nothing is pending any more. Otherwise closings go on (the I/O
  // threads are busy with them): the pass asks again at once and stays pending, so that a later
  // pass comes after the burst's end, and the caller skips the work that needs idle threads.
  // Any thread.
  bool trimmed();
  bool pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t every_;
  const std::function<void()> ask_;
  std::atomic<std::uint64_t> closings_{0};  // every closing so far
  std::atomic<std::uint64_t> asked_at_{0};  // closings_ at the last ask
  std::atomic<bool> pending_{false};
};

}  // namespace halvex::server::detail
