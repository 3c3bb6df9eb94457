// Where a search runs: in place on its I/O worker while searches leave a worker free, within
// a budget on the last free one, else on the request pool. Shared by the collection search,
// the multi-search and the agent endpoint's reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http_types.hpp"
#include "server/service_state.hpp"

namespace halvex::search {
class AnswerBudget;
}

namespace halvex::server {

struct AppState;

// The most bytes one request's search answer may hold (max_answer_bytes).
std::uint64_t max_answer_bytes(const AppState& app);
// After an answer that held much (8 MiB or more counted, or refused for its size): the memory
// it freed, left in the arenas of the threads that built it, is handed back once requests
// pause.
void release_answer_memory(const search::AnswerBudget& budget);

// The owner of a request's pool jobs: its key (a scoped key as its parent), "" for none.
std::string request_pool_owner(const Request& request);

// What a search's run on the last free I/O worker did before it stopped at its budget, so that
// its run again on the request pool does not do it twice.
struct FirstRun {
  bool ran_out = false;   // stopped at its budget: to be run again on the pool
  bool counted = false;   // the collection's analytics counted its query
  bool measured = false;  // its query metrics (and slow-query event) were recorded
};

// Set on a search moved to the request pool: when it was taken. Its time-out counts from then.
// `again`: its first run, on the last free I/O worker, passed its budget there; `first` says
// what that run did.
struct SearchTakenAt {
  std::chrono::steady_clock::time_point at;
  bool again = false;
  FirstRun first;
};

// Set on a search run on the last free I/O worker: every step of it, the building of its
// answer included, stops at `until`, and a search stopped there sets `run->ran_out` instead of
// answering, to be run again on the request pool.
struct SearchBudget {
  std::chrono::steady_clock::time_point until;
  std::shared_ptr<FirstRun> run;
};

// Runs `handler` on `request` here, on the I/O worker, unless searches already hold every
// worker but one; then on the request pool (a copy of the request), answered from there. The
// answer is compressed where it was made, never on the connection's worker afterwards. With
// `restartable`, a search that would take the last worker runs there within a budget (it reads
// SearchBudget) that covers its answer's writing and compression too: one that passes the budget
// while it searches or writes goes to the pool, run again from the start, and an answer whose
// compression passes it is compressed on the pool.
Response run_search_work(CollectionsState& collections, const AppState& app, Request& request,
                         std::function<Response(Request&)> handler, bool restartable = false);

}  // namespace halvex::server
