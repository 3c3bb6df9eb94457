// The query time-out inside a search: each step that can run long checks the request's
// deadline and stops the search once it has passed, so the thread is free at the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "search/search_request.hpp"

namespace halvex::search {

using QueryDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The phases whose loops check the deadline inside them (for the test seam below): the facet
// counting, the realtime overlay's matching, the answer's building (hits, their documents
// and highlights, and the JSON text), and the documents one hit's reference list includes.
enum class SearchPhase { Facets, Overlay, Answer, Includes };

// True once the request's deadline has passed (never without one).
bool query_deadline_passed(const SearchRequest& request);

// The same, checked inside `phase`. Test seam: HALVEX_TEST_DEADLINE_AT_PHASE names a phase
// ("facets", "overlay", "answer" or "includes"); a check in that phase waits until the deadline has
// passed (logging "Search deadline reached in a phase"), as a phase that runs long would.
bool deadline_passed_in(SearchPhase phase, const QueryDeadline& deadline);

// A deadline check for a loop: reads the clock at the first call and then every `every`
// calls, and stays true once the deadline has passed. One per thread.
class PhaseDeadline {
 public:
  PhaseDeadline(SearchPhase phase, QueryDeadline deadline, std::uint32_t every)
      : deadline_(deadline), phase_(phase), every_(every == 0 ? 1 : every) {}

  bool passed() {
    if (!deadline_ || passed_) return passed_;
    if (calls_++ % every_ != 0) return false;
    passed_ = deadline_passed_in(phase_, deadline_);
    return passed_;
  }

 private:
  QueryDeadline deadline_;
  SearchPhase phase_;
  std::uint32_t every_;
  std::uint32_t calls_ = 0;
  bool passed_ = false;
};

// The failure of a search stopped by its deadline; the search's road answers it as its 408.
Error query_timed_out();

// Fails with query_timed_out() once the deadline has passed.
Status check_query_deadline(const SearchRequest& request);

// Test seam: while the file HALVEX_TEST_HOLD_SEARCH_FILE names exists, a search stays in the
// step that calls this, as a step that runs long would, until its deadline ends it (logging
// "Search held" once). Without the variable, or without a deadline, it returns at once.
Status hold_search_for_tests(const SearchRequest& request);

}  // namespace halvex::search
