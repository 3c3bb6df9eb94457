// An answer already built that finds no room among the answers waiting for their readers and
// cannot be made again (a write's, a model-calling search's, an MCP call that writes): it goes
// out in pieces as its client takes them, instead of being held whole.
#pragma once

#include <memory>
#include <string>

#include "common/memory_ledger.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

class UnreadAnswerHold;

// A body handing out `body` in pieces of the ledger's stream share at most. The piece being
// written counts on `hold` (the connection's floor first, then the key's half and the bound);
// the next piece is taken once the reader asks again, after the one before was given back, and
// waits for the ledger's room when there is none (the wait's grant wakes the reader). What has
// not gone out yet counts on `built` (the answers_built account, for the key), which shrinks
// piece by piece. Abandoned or destroyed, it gives back both.
std::shared_ptr<BodyStream> answer_in_pieces(std::string body,
                                             std::unique_ptr<UnreadAnswerHold> hold,
                                             common::MemoryHold built);

}  // namespace halvex::server
