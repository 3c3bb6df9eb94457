// The memory ledger's account of answers being built (search answers as their AnswerBudget
// counts them: hits, highlights, includes, groups, facet values, a multi-search's searches
// together), and the refusal of a request whose answer finds no room there.
#pragma once

#include <cstdint>

#include "common/memory_ledger.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

struct AppState;

// The account: 256 MiB, or two answers of `max_answer_bytes` when that is more, one key (a
// scoped key as its parent) at most half, so a key's one answer at the limit always has room.
// Test seam: HALVEX_TEST_MEMORY_LEDGER names it "answers_built".
common::MemoryAccount& answers_built_account(std::uint64_t max_answer_bytes);

// The hold of `request`'s answer, for its key.
common::MemoryHold answer_room(const AppState& app, const Request& request);

// 503 with Retry-After: 1 and search::no_answer_room()'s message; a designed refusal, logged as
// a counted warning.
Response no_answer_room_response();

}  // namespace halvex::server
