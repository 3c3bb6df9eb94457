// AnswerBudget: the bytes one request's answer may hold, counted as its pieces are built (hits
// with their highlights, groups, facet counts; the searches of a multi-search together), so
// that no parameter can make a small request build a huge answer. What the answers being built
// hold together is on the memory ledger too: a budget given a hold counts its answer there.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/memory_ledger.hpp"
#include "common/result.hpp"
#include "index/facet_counts.hpp"

namespace halvex::search {

// Shared by the threads that build one request's answer.
class AnswerBudget {
 public:
  // An answer's first kUncounted bytes are not on the ledger, so that small answers touch no
  // shared state (64 KiB times the searches that can run at once is a few tens of MiB); past
  // them its hold covers what it counts, taken in steps of kRoomStep.
  static constexpr std::uint64_t kUncounted = 64 * 1024;
  static constexpr std::uint64_t kRoomStep = 1 << 20;

  // `room`: the answer's hold on the ledger's account of answers being built (none: the
  // answer is bounded by `limit` alone).
  explicit AnswerBudget(std::uint64_t limit, common::MemoryHold room = {})
      : limit_(limit),
        room_(std::move(room)),
        covered_(room_.bounded() ? kUncounted : UINT64_MAX) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // Counts `bytes` more; false once the answer holds more than the limit, or once the ledger
  // had no room for it (refused_room()).
  bool take(std::uint64_t bytes) {
    const std::uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
    if (bytes > limit_ || before > limit_ - bytes) return false;
    return before + bytes <= covered_.load(std::memory_order_relaxed) || cover(before + bytes);
  }
  // Whether `bytes` more would still fit; counts nothing. The pieces built before the writer
  // takes them (highlights, includes, facet counts) are checked here: their room on the ledger
  // is taken now, for the writer to find it taken.
  bool fits(std::uint64_t bytes) const {
    const std::uint64_t now = used();
    if (bytes > limit_ || now > limit_ - bytes) return false;
    if (refused_room()) return false;
    return now + bytes <= covered_.load(std::memory_order_relaxed) || cover(now + bytes);
  }
  // The ledger had no room for this answer: the request is refused for now (503 with
  // Retry-After), not for its size.
  bool refused_room() const { return refused_.load(std::memory_order_relaxed); }
  // True once per budget, for the first hit the answer holds: that hit's own document is never
  // counted, so one hit always fits whatever its size (what reference includes add to it is).
  bool first_hit() { return !hit_given_.exchange(true, std::memory_order_relaxed); }
  // The answer was dropped: its room goes back now, not when the budget goes (which may be
  // after the refusal is sent). Nothing is counted after.
  void give_back() {
    std::lock_guard lock(room_mutex_);
    room_.release();
  }

 private:
  // Grows the hold to cover `used` bytes; false (and refused_room()) when the ledger refuses.
  bool cover(std::uint64_t used) const;

  const std::uint64_t limit_;
  mutable std::mutex room_mutex_;
  mutable common::MemoryHold room_;
  mutable std::atomic<std::uint64_t> covered_;  // bytes the hold covers (all, without a hold)
  mutable std::atomic<bool> refused_{false};
  std::atomic<std::uint64_t> used_{0};
  std::atomic<bool> hit_given_{false};
};

// The refusal of an answer past `limit` bytes (BadRequest): what to ask for instead.
Error answer_too_large(std::uint64_t limit);
// The refusal of an answer the ledger had no room for (ServiceUnavailable): answered 503 with
// Retry-After over HTTP, a tool failure over MCP.
Error no_answer_room();

// Cheap estimates of the compact JSON text of a piece of the answer (escapes not counted).
std::uint64_t estimated_json_bytes(const boost::json::value& value);
std::uint64_t estimated_json_bytes(const boost::json::object& object);
std::uint64_t estimated_json_bytes(const index::FacetCounts& facet);
std::uint64_t estimated_json_bytes(const std::vector<index::FacetCounts>& facets);

}  // namespace halvex::search
