// The ledger's account of answers being built.
#include "server/answer_room.hpp"

#include <algorithm>

#include "collection/compaction_passes.hpp"
#include "search/answer_budget.hpp"
#include "server/api_error.hpp"
#include "server/search_run.hpp"

namespace halvex::server {

namespace {

constexpr std::uint64_t kAnswersBuiltBytes = 256ull << 20;

}  // namespace

common::MemoryAccount& answers_built_account(std::uint64_t max_answer_bytes) {
  const std::uint64_t two = max_answer_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * max_answer_bytes;
  const std::uint64_t bound = std::max(kAnswersBuiltBytes, two);
  return common::ledger_account("answers_built", bound, bound / 2);
}

common::MemoryHold answer_room(const AppState& app, const Request& request) {
  return answers_built_account(max_answer_bytes(app)).open(request_pool_owner(request));
}

std::optional<common::MemoryHold> document_answer_room(const AppState& app, const Request& request,
                                                       const schema::TypedDocument& document) {
  const std::uint64_t one = collection::estimated_document_bytes(document);
  const std::uint64_t both = one > UINT64_MAX / 2 ? UINT64_MAX : 2 * one;
  // As a search's answer: its first bytes touch no shared state.
  if (both <= search::AnswerBudget::kUncounted) return common::MemoryHold{};
  common::MemoryAccount& account = answers_built_account(max_answer_bytes(app));
  // Its text must fit a key's half to be answered at all (Service::hold_answer).
  if (one > account.owner_bound()) return std::nullopt;
  common::MemoryHold room = account.open(request_pool_owner(request));
  // Alone on the account, one whose JSON and text together pass a key's half is still made.
  if (!room.hold(both, /*alone_may_pass=*/true)) return std::nullopt;
  return room;
}

Response no_answer_room_response() {
  Response r = message_response(503, search::no_answer_room().message);
  r.headers.set("retry-after", "1");
  r.refused_room = "answers_built";
  return r;
}

}  // namespace halvex::server
