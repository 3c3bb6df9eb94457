// Where searches run: the budget of a search on the last free I/O worker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/app_state.hpp"
#include "server/search_run.hpp"
#include "server/server_options.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {
namespace {

// A search that took the last free worker runs within a budget; the same request run again
// later (an HTTP/2 answer made again) while a worker is free runs without it.
TEST(SearchDispatch, TheLastWorkersBudgetBelongsToThatRunOnly) {
  auto options = std::make_shared<ServerOptions>();
  options->worker_threads = 2;
  AppState app;
  app.config = options;
  auto state = std::make_shared<CollectionsState>();
  Request outer;
  Request inner;
  std::vector<bool> budgeted;
  const auto seen = [&](Request& r) {
    const auto* budget = r.extension<SearchBudget>();
    budgeted.push_back(budget != nullptr && budget->run != nullptr);
    return Response(200);
  };
  const Response first = run_search_work(
      *state, app, outer,
      [&](Request&) {
        // This search holds one of the two workers: the inner one takes the last.
        EXPECT_EQ(run_search_work(*state, app, inner, seen, true).status, 200);
        return Response(200);
      },
      true);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(run_search_work(*state, app, inner, seen, true).status, 200);
  EXPECT_EQ(budgeted, (std::vector<bool>{true, false}));
}

// A search's answer is compressed where the search ran, within its count of the workers, not
// later on the connection's worker.
TEST(SearchDispatch, AnswersAreCompressedWhereTheyAreMade) {
  auto options = std::make_shared<ServerOptions>();
  options->worker_threads = 4;
  AppState app;
  app.config = options;
  auto state = std::make_shared<CollectionsState>();
  Request request;
  request.headers.set("accept-encoding", "gzip");
  const std::string body = "{\"hits\":[" + std::string(4000, ' ') + "]}";
  const Response r = run_search_work(
      *state, app, request, [&](Request&) { return Response::json(body); }, true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.headers.find("content-encoding"), "gzip");
  EXPECT_LT(r.body.size(), body.size());
}

}  // namespace
}  // namespace halvex::server
