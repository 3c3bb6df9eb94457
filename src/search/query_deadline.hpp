// The query time-out inside a search: each step that can run long checks the request's
// deadline and stops the search once it has passed, so the thread is free at the time-out.
#pragma once

#include "common/result.hpp"
#include "search/search_request.hpp"

namespace halvex::search {

// True once the request's deadline has passed (never without one).
bool query_deadline_passed(const SearchRequest& request);

// The failure of a search stopped by its deadline; the search's road answers it as its 408.
Error query_timed_out();

// Fails with query_timed_out() once the deadline has passed.
Status check_query_deadline(const SearchRequest& request);

// Test seam: while the file HALVEX_TEST_HOLD_SEARCH_FILE names exists, a search stays in the
// step that calls this, as a step that runs long would, until its deadline ends it (logging
// "Search held" once). Without the variable, or without a deadline, it returns at once.
Status hold_search_for_tests(const SearchRequest& request);

}  // namespace halvex::search
