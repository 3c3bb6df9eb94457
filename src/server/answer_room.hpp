// The memory ledger's account of answers being built (search answers as their AnswerBudget
// counts them: hits, highlights, includes, groups, facet values, a multi-search's searches
// together), and the refusal of a request whose answer finds no room there.
#pragma once

#include <cstdint>
#include <optional>

#include "common/memory_ledger.hpp"
#include "server/http_types.hpp"

namespace halvex::schema {
struct TypedDocument;
}

namespace halvex::server {

struct AppState;

// The account: 256 MiB, or two answers of `max_answer_bytes` when that is more, one key (a
// scoped key as its parent) at most half, so a key's one answer at the limit always has room.
// Test seam: HALVEX_TEST_MEMORY_LEDGER names it "answers_built".
common::MemoryAccount& answers_built_account(std::uint64_t max_answer_bytes);

// The hold of `request`'s answer, for its key.
common::MemoryHold answer_room(const AppState& app, const Request& request);

// Room for an answer made from one stored document before it is made: its JSON and its text,
// each about the document's size, count among the answers being built. Nullopt when the key
// has no such room now (answer no_answer_room_response, to be asked again).
std::optional<common::MemoryHold> document_answer_room(const AppState& app, const Request& request,
                                                       const schema::TypedDocument& document);

// 503 with Retry-After: 1 and search::no_answer_room()'s message; a designed refusal, logged as
// a counted warning.
Response no_answer_room_response();

}  // namespace halvex::server
