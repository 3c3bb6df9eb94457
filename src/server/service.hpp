// The request pipeline: the router, its layers and the dashboard fallback, free of network
// types. Connections (HTTP/1.1 and HTTP/2, plain or TLS) drive one Exchange per request:
//
//   begin()        after the head: fallback, CORS preflight, size check, allow-list,
//                  request id and metric, authentication, route and method
//   read the body  (at most body_limit() bytes; on overflow body_too_large())
//   run()          the handler, on a worker thread, raced against timeout() (reads only);
//                  first the key again when the request waited since begin() (recheck_key)
//   finish()       outer layers on the way out: x-request-id, compression, CORS, logging
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/app_state.hpp"
#include "server/cors.hpp"
#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/server_options.hpp"
#include "server/studio.hpp"

namespace halvex::server {

class AnswerFloor;
class UnreadAnswerHold;

// Authentication slot: runs for API routes after the request id is assigned; a response
// refuses the request, nullopt admits it (the hook may attach extensions). `scope` is what the
// matched route declares it touches.
using AuthHook = std::function<std::optional<Response>(AppState& state, Request& request,
                                                       auth::RouteScope scope)>;

// Set by Service::begin() on a request its key admitted: what checked the key, to check it
// again for a request that waits for its turn afterwards (check_key_again).
struct KeyCheck {
  std::shared_ptr<const AuthHook> auth;
  std::shared_ptr<AppState> state;
  auth::RouteScope scope;
};

// The key as it is now, for a request that waited since its key was checked (for its body, in
// its key's request-pool line): a key deleted or expired meanwhile gets the answer a request
// sent with it now would get; nullopt while it passes (a valid key is resolved afresh for the
// handler) or when no key was checked.
std::optional<Response> check_key_again(Request& request);

// What check_key_again reads of `request` (method, path, query, headers, peer and its
// KeyCheck), without the body: for a job that answers later holding no copy of the body.
Request key_check_request(const Request& request);

class Service {
 public:
  struct Exchange {
    Request request;
    bool layered = false;    // passed the layers: finish() applies them
    bool head_only = false;  // HEAD: send headers without the body
    bool preflight = false;  // OPTIONS answered by the CORS layer
    // The route reads the request's body (POST, PUT, PATCH): only then is a body kept, and
    // counted in the queued-body budget; any other body is read and dropped as it arrives.
    bool keeps_body = false;
    const Router::Route* route = nullptr;
    const Handler* handler = nullptr;
    auth::RouteScope scope;  // what the route declares it touches, for the key's checks
    // The request waited after begin() checked its key (for its body, or to be made again
    // once its answer was dropped): run() checks the key again before the handler, so that a
    // key deleted or expired meanwhile gets its error and no answer is made for it.
    bool recheck_key = false;
    // When the request arrived: set by begin() unless the connection set it before.
    std::chrono::steady_clock::time_point started{};
    // The answer's share of the answers waiting for their readers (server/unread_answers.hpp),
    // from hold_answer() until the connection has written it; null before.
    std::shared_ptr<UnreadAnswerHold> answer_hold;
    // The connection's own room for its answers (AnswerFloor), which its holds fill first;
    // set by the connection before begin(); null: none.
    std::shared_ptr<AnswerFloor> answer_floor;
    // Answered no_room_for_answer(): finish() counts it among those refusals.
    bool answer_refused = false;
  };

  // Builds CORS settings, the merged router (API routes, update route, dashboard endpoints)
  // and the fallback. Fails on a cors_origins list that mixes "*" with origins.
  static Result<std::shared_ptr<Service>> create(std::shared_ptr<AppState> state, Router api,
                                                 Router studio_routes, Router update_routes,
                                                 AuthHook auth = nullptr);

  // nullopt: read the body and call run(); otherwise the answer, to be finish()ed.
  std::optional<Response> begin(Exchange& ex) const;
  // The handler (after the body was read); with `recheck_key`, the key's error instead when
  // the key no longer passes the checks begin() made.
  Response run(Exchange& ex) const;
  Response body_too_large(Exchange& ex) const;
  // A body as it arrives: true when its `bytes` so far fit the queued-body budget (a request
  // that holds no share of it yet takes one), or when its route keeps no body (it takes no
  // share); false: answer queue_full() and read no more of it. The share goes when the
  // handler answers, when the pool job that took it has answered, or at the latest with the answer
  // (finish()).
  static bool admit_body(Exchange& ex, std::uint64_t bytes);
  // 503 with Retry-After: the bodies already waiting hold what the server allows. finish()
  // logs such refusals as a counted WARN line, never one ERROR per request.
  static Response queue_full();
  Response timeout_response() const;
  // The handler's answer, before finish(): from here until the connection has written it, it
  // counts among the answers waiting for their readers, for the request's key, the
  // connection's floor first. True when it is held, or goes out in pieces: an answer that
  // finds no room and cannot be made again (or never fits a key's half) becomes a streamed
  // body of pieces of the stream's share, each taken as its client reads the one before
  // (server/answer_pieces.hpp), what has not gone out counting among the answers being built.
  // The health probe's answer and errors of at most a floor's bytes are held whatever the
  // bounds: they never wait. False when the answer does not fit and can be made again: its
  // hold holds nothing, and the connection drops it, waits until the hold has room for as
  // many bytes, at the latest until room_deadline(), and runs the handler again
  // (Request::remade), or answers no_room_for_answer().
  bool hold_answer(Exchange& ex, Response& answer) const;
  // The room an answer that cannot be made again (a write, a call to a model or the update
  // service, an MCP call that writes) takes among the answers waiting for their readers before
  // its handler runs: twice its body, at least the connection's floor (64 KiB, so that a small
  // write's room is the floor's and never waits), at most a key's half (a JSON import the
  // floor: its result lines past it are a stream); 0 for an answer that can be made again.
  // After the body was read.
  static std::uint64_t answer_reserve(const Exchange& ex);
  // The exchange's hold among the answers waiting for their readers, for its key.
  static std::shared_ptr<UnreadAnswerHold> open_answer_hold(const Exchange& ex);
  // When a wait for answer_reserve() from now gives up: the request time-out from now (the
  // body may have taken longer). The test seam of room_deadline() applies.
  std::chrono::steady_clock::time_point reserve_deadline() const;
  // When a request that waits for room among the answers from now gives up: the request
  // time-out after its start, for a write (a multi-search, an MCP call) too. Test seam:
  // HALVEX_TEST_ROOM_WAIT_MS ends the wait that long after it begins, if sooner.
  std::chrono::steady_clock::time_point room_deadline(const Exchange& ex) const;
  // 503 with Retry-After: the answers waiting for their readers hold what the server allows.
  // Logged as such a refusal is (finish()), never as an ERROR.
  static Response no_room_for_answer(Exchange& ex);
  // 503 "Server is shutting down" with Retry-After: a request that had not run when the stop
  // began. A designed refusal: finish() counts it in a WARN line, never an ERROR.
  static Response shutting_down();
  void finish(Exchange& ex, Response& response) const;

  std::uint64_t body_limit() const { return state_->config->max_http_body_bytes; }
  // The limit of the exchange's route when it has a lower one; for a body it keeps, no more
  // than the queued-body budget holds in all.
  std::uint64_t body_limit(const Exchange& ex) const;
  // 3 x query_timeout_ms, saturating.
  std::chrono::milliseconds request_timeout() const { return timeout_; }
  // Any method but GET and HEAD. A write is not cut by the request time-out: its answer says
  // what happened to it. Searches sent by POST keep their own deadline.
  static bool is_write(const Exchange& ex);
  // When the handler's answer is due: the request time-out after the start for a read, never
  // (time_point::max()) for a write.
  std::chrono::steady_clock::time_point answer_deadline(const Exchange& ex) const;
  // When the body must have arrived: the request time-out after the start, and for a write no
  // sooner than the head's read time-out (a body that never came changed nothing: 408).
  std::chrono::steady_clock::time_point body_deadline(const Exchange& ex) const;

  AppState& state() const { return *state_; }
  const Router& router() const { return router_; }

 private:
  Service() = default;

  std::shared_ptr<AppState> state_;
  Router router_;
  CorsSettings cors_;
  std::shared_ptr<const StudioFallback> fallback_;
  std::shared_ptr<const AuthHook> auth_;  // null: no authentication
  std::chrono::milliseconds timeout_{30000};
  std::optional<std::chrono::milliseconds> room_wait_;  // HALVEX_TEST_ROOM_WAIT_MS
};

// A designed refusal for lack of room on the memory ledger's account `account` (a request
// head, an answer): counted, and logged as one WARN line at most every 10 s for all of them.
// finish() calls it for a response with `refused_room`; the connections for what they refuse
// before a request exists (`method` and `path` then empty).
void note_room_refusal(std::string_view account, std::string_view method, std::string_view path);

// The URI as logged: the API-key query parameter is removed.
std::string redact_uri(std::string_view target);

// The metric label of a method: the standard names as sent, anything else "OTHER".
std::string_view method_label(std::string_view method);

}  // namespace halvex::server
