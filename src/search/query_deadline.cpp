// The query deadline's checks and the test seam that holds a search in a step.
#include "search/query_deadline.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"

namespace halvex::search {

bool query_deadline_passed(const SearchRequest& request) {
  // The comparison is strict: at the exact instant of the deadline the search may still go on. The
  // steady clock keeps changes to the system time from moving the deadline.
  return request.query_deadline && std::chrono::steady_clock::now() > *request.query_deadline;
}

namespace {

// The phase HALVEX_TEST_DEADLINE_AT_PHASE names, if any.
std::optional<SearchPhase> phase_for_tests() {
  // The variable is read once, at the first call that gets here; later changes to it have no
  // effect in this process.
  static const std::optional<SearchPhase> phase = []() -> std::optional<SearchPhase> {
    const char* v = std::getenv("HALVEX_TEST_DEADLINE_AT_PHASE");
    const std::string_view name = v != nullptr ? v : "";
    if (name == "facets") return SearchPhase::Facets;
    if (name == "overlay") return SearchPhase::Overlay;
    if (name == "answer") return SearchPhase::Answer;
    if (name == "includes") return SearchPhase::Includes;
    return std::nullopt;
  }();
  return phase;
}

// These names must match the ones phase_for_tests() accepts, so that the log shows the value that
// was set.
std::string_view phase_name(SearchPhase phase) {
  switch (phase) {
    case SearchPhase::Facets:
      return "facets";
    case SearchPhase::Overlay:
      return "overlay";
    case SearchPhase::Answer:
      return "answer";
    case SearchPhase::Includes:
      return "includes";
  }
  return "";
}

}  // namespace

bool deadline_passed_in(SearchPhase phase, const QueryDeadline& deadline) {
  if (!deadline) return false;
  // The real deadline is checked first, so a search already out of time neither logs nor waits.
  if (std::chrono::steady_clock::now() > *deadline) return true;
  // An empty optional differs from each phase, so without the variable this returns false.
  if (phase_for_tests() != phase) return false;
  log::info("halvex::search", "Search deadline reached in a phase", {{"phase", phase_name(phase)}});
  // Waits until the clock is strictly past the deadline, so the true returned here agrees with
  // query_deadline_passed() from then on.
  while (std::chrono::steady_clock::now() <= *deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Error query_timed_out() { return Error{ErrorKind::RequestTimeout, "Query timed out."}; }

Status check_query_deadline(const SearchRequest& request) {
  if (query_deadline_passed(request)) return fail(query_timed_out());
  return {};
}

Status hold_search_for_tests(const SearchRequest& request) {
  static const std::string file = [] {
    const char* v = std::getenv("HALVEX_TEST_HOLD_SEARCH_FILE");
    return std::string(v != nullptr ? v : "");
  }();
  // A deadline is required because it bounds the wait below even if the file is never removed.
  if (file.empty() || !request.query_deadline) return {};
  std::error_code ec;
  bool logged = false;
  // With the error_code overload a failed lookup gives false instead of throwing, which ends the
  // hold.
  while (std::filesystem::exists(file, ec)) {
    if (!logged) {
      log::info("halvex::search", "Search held", {});
      logged = true;
    }
    // The deadline ends the hold with the time-out error; removing the file earlier lets the
    // search continue normally.
    if (auto st = check_query_deadline(request); !st) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace halvex::search
