// The answer's byte budget: its refusal and the size estimates of the answer's pieces.
#include "search/answer_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>

namespace halvex::search {

bool AnswerBudget::cover(std::uint64_t used) const {
  std::lock_guard lock(room_mutex_);
  if (refused_.load(std::memory_order_relaxed)) return false;
  // Callers read covered_ without the lock, so another thread may have grown the hold meanwhile;
  // checking again avoids a second request to the ledger.
  if (used <= covered_.load(std::memory_order_relaxed)) return true;
  // Rounds up without adding to used first, which could overflow. 1500000 bytes make 2 steps, or
  // 2097152.
  const std::uint64_t steps = used / kRoomStep + (used % kRoomStep != 0 ? 1 : 0);
  // The last step is cut at the limit, but never below what is used: with a limit of 1600000,
  // those 2 steps become 1600000.
  const std::uint64_t want = std::min(steps * kRoomStep, std::max(limit_, used));
  if (!room_.hold(want)) {
    // Never reset, so later calls fail without asking the ledger again.
    refused_.store(true, std::memory_order_relaxed);
    return false;
  }
  // Stored after the hold succeeds, so covered_ does not claim room that was refused.
  covered_.store(want, std::memory_order_relaxed);
  return true;
}

Error no_answer_room() {
  return Error{ErrorKind::ServiceUnavailable,
               "The answers being built hold all the memory the server gives them: retry the "
               "request shortly, or ask for fewer hits per page."};
}

Error answer_too_large(std::uint64_t limit) {
  return Error{ErrorKind::BadRequest,
               fmt::format("The answer would hold more than {} bytes (max_answer_bytes): ask for "
                           "fewer hits per page, fewer facet values or fewer searches per "
                           "request.",
                           limit)};
}

std::uint64_t estimated_json_bytes(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
    case boost::json::kind::bool_:
      // Sized for the longer word, false; likewise 20 below fits the longest 64-bit integers, sign
      // included.
      return 5;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return 20;
    case boost::json::kind::double_:
      return 24;
    case boost::json::kind::string:
      return value.get_string().size() + 2;
    case boost::json::kind::array: {
      std::uint64_t n = 2;
      for (const auto& v : value.get_array()) n += estimated_json_bytes(v) + 1;
      return n;
    }
    case boost::json::kind::object:
      return estimated_json_bytes(value.get_object());
  }
  return 0;
}

std::uint64_t estimated_json_bytes(const boost::json::object& object) {
  std::uint64_t n = 2;
  // The 4 covers two quotes, a colon and a comma: {"a":true} is estimated at 2 + 1 + 4 + 5 = 12
  // bytes for a text of 10.
  for (const auto& m : object) n += m.key().size() + 4 + estimated_json_bytes(m.value());
  return n;
}

std::uint64_t estimated_json_bytes(const index::FacetCounts& facet) {
  // The members around each value: {"value":"","highlighted":"","count":N}, and the facet's own.
  std::uint64_t n = facet.field_name.size() + 100;
  for (const auto& c : facet.counts) {
    n += c.value.size() + c.highlighted.size() + 60;
    if (c.parent) n += c.parent->size() + 10;
  }
  return n;
}

std::uint64_t estimated_json_bytes(const std::vector<index::FacetCounts>& facets) {
  std::uint64_t n = 2;
  for (const auto& f : facets) n += estimated_json_bytes(f);
  return n;
}

}  // namespace halvex::search
