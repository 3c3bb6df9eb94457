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
  return request.query_deadline && std::chrono::steady_clock::now() > *request.query_deadline;
}

namespace {

// The phase HALVEX_TEST_DEADLINE_AT_PHASE names, if any.
std::optional<SearchPhase> phase_for_tests() {
  static const std::optional<SearchPhase> phase = []() -> std::optional<SearchPhase> {
    const char* v = std::getenv("HALVEX_TEST_DEADLINE_AT_PHASE");
    const std::string_view name = v != nullptr ? v : "";
    if (name == "facets") return SearchPhase::Facets;
    if (name == "overlay") return SearchPhase::Overlay;
    if (name == "answer") return SearchPhase::Answer;
    if (name == "includes") return SearchPhase::Includes;
    if (name == "envelope") return SearchPhase::Envelope;
    return std::nullopt;
  }();
  return phase;
}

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
    case SearchPhase::Envelope:
      return "envelope";
  }
  return "";
}

// The file HALVEX_TEST_HOLD_SEARCH_FILE names ("" for none) and the step it holds.
struct HoldSeam {
  std::string file;
  HoldStep step = HoldStep::Text;
};

const HoldSeam& hold_seam() {
  static const HoldSeam seam = [] {
    HoldSeam s;
    if (const char* v = std::getenv("HALVEX_TEST_HOLD_SEARCH_FILE")) s.file = v;
    const char* at = std::getenv("HALVEX_TEST_HOLD_SEARCH_AT");
    const std::string_view name = at != nullptr ? at : "";
    if (name == "answer") s.step = HoldStep::Answer;
    if (name == "compression") s.step = HoldStep::Compression;
    return s;
  }();
  return seam;
}

}  // namespace

bool hold_for_tests(HoldStep step, const QueryDeadline& until) {
  const HoldSeam& seam = hold_seam();
  if (seam.file.empty() || seam.step != step) return false;
  const auto passed = [&] { return until && std::chrono::steady_clock::now() > *until; };
  std::error_code ec;
  bool logged = false;
  while (std::filesystem::exists(seam.file, ec)) {
    if (!logged) {
      log::info("halvex::search", "Search held", {});
      logged = true;
    }
    if (passed()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool deadline_passed_in(SearchPhase phase, const QueryDeadline& deadline) {
  if (!deadline) return false;
  if (std::chrono::steady_clock::now() > *deadline) return true;
  if (phase_for_tests() != phase) return false;
  log::info("halvex::search", "Search deadline reached in a phase", {{"phase", phase_name(phase)}});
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
  if (!request.query_deadline) return {};
  if (hold_for_tests(HoldStep::Text, request.query_deadline)) return fail(query_timed_out());
  return {};
}

}  // namespace halvex::search
