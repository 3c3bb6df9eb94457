// What a handler's answer may cost a connection that holds it until its client reads it: how
// an HTTP/2 connection, whose streams run side by side, keeps the answers it holds bounded.
#pragma once

#include <cstdint>

#include "server/service.hpp"

namespace halvex::server {

enum class AnswerCost : std::uint8_t {
  // A write's: held whatever its size (writes answer small, or in proportion to their body).
  kept,
  // A read's, which can be made again: one that comes while the answers the client has not
  // read are over their budget is dropped and made again once the client has read them.
  remade,
  // May be large and cannot be made again (a call to a language model or the update service,
  // an MCP call): one such handler runs at a time per connection, and its answer is held.
  reserved,
};

// After the service's begin(): the route is known.
AnswerCost answer_cost(const Service::Exchange& ex);

// Whether an answer that finds no room among the answers waiting for their readers may be
// dropped and made again once there is room: a read's (`remade`), and an MCP call's that
// writes nothing. Any other answer is held whatever its size. After the body was read.
bool answer_made_again(const Service::Exchange& ex);

}  // namespace halvex::server
