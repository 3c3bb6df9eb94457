// AnswerBudget: the bytes one request's answer may hold, counted as its pieces are built (hits
// with their highlights, groups, facet counts; the searches of a multi-search together), so
// that no parameter can make a small request build a huge answer.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "index/facet_counts.hpp"

namespace halvex::search {

// Shared by the threads that build one request's answer.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::uint64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // Counts `bytes` more; false once the answer holds more than the limit.
  bool take(std::uint64_t bytes) {
    const std::uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
    return bytes <= limit_ && before <= limit_ - bytes;
  }
  // Whether `bytes` more would still fit; counts nothing.
  bool fits(std::uint64_t bytes) const {
    const std::uint64_t now = used();
    return bytes <= limit_ && now <= limit_ - bytes;
  }
  // True once per budget, for the first hit the answer holds: that hit's own document is never
  // counted, so one hit always fits whatever its size (what reference includes add to it is).
  bool first_hit() { return !hit_given_.exchange(true, std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<bool> hit_given_{false};
};

// The refusal of an answer past `limit` bytes (BadRequest): what to ask for instead.
Error answer_too_large(std::uint64_t limit);

// Cheap estimates of the compact JSON text of a piece of the answer (escapes not counted).
std::uint64_t estimated_json_bytes(const boost::json::value& value);
std::uint64_t estimated_json_bytes(const boost::json::object& object);
std::uint64_t estimated_json_bytes(const index::FacetCounts& facet);
std::uint64_t estimated_json_bytes(const std::vector<index::FacetCounts>& facets);

}  // namespace halvex::search
