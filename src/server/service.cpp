// The request pipeline: layers in order, the router and the dashboard fallback.
#include "server/service.hpp"

#include <algorithm>
#include <atomic>
#include <boost/url/authority_view.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "auth/auth_middleware.hpp"
#include "common/allocator.hpp"
#include "common/log.hpp"
#include "common/memory_ledger.hpp"
#include "server/answer_cost.hpp"
#include "server/answer_pieces.hpp"
#include "server/answer_room.hpp"
#include "server/api_error.hpp"
#include "server/compression.hpp"
#include "server/extract.hpp"
#include "server/ip_allowlist.hpp"
#include "server/queued_bodies.hpp"
#include "server/unread_answers.hpp"

namespace halvex::server {

namespace {

constexpr std::string_view kTarget = "halvex::server";

std::atomic<std::uint64_t> g_next_request_id{1};

// A Content-Length that is a plain decimal number; anything else counts as absent.
std::optional<std::uint64_t> declared_length(const Request& req) {
  const std::string* cl = req.headers.find("content-length");
  if (cl == nullptr || cl->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
  if (ec == std::errc::result_out_of_range) {
    bool digits = std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return std::numeric_limits<std::uint64_t>::max();
    return std::nullopt;
  }
  if (ec != std::errc() || p != cl->data() + cl->size()) return std::nullopt;
  return v;
}

// Whether a request of this method has a body for its handler: no GET, HEAD or DELETE route
// reads one.
bool takes_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The write queue whose budget a write's body counts in: the collection its path names, or ""
// for a server-wide change; nullopt for a request that is no such write (a read, a search sent
// by POST, a key, an analytics event).
std::optional<std::string> queue_of_write(const Request& req, auth::RouteScope scope) {
  using Kind = auth::RouteScope::Kind;
  if (scope.kind == Kind::PathCollection) {
    auto name = path_param(req, "name");
    if (name) return std::move(*name);
    return std::nullopt;
  }
  if (scope.kind == Kind::ServerChange ||
      (scope.kind == Kind::RequestCollections && scope.whole_collection)) {
    return std::string();
  }
  return std::nullopt;
}

// Whose bytes these are, for the queued-body budget and the answers waiting for their readers:
// the key (a scoped key counts as its parent), "" when no key was checked; named in logs by the
// presented key's first 4 characters.
LedgerHolder holder_of(const Request& req, std::string_view route) {
  LedgerHolder holder;
  holder.route = std::string(route);
  const auto* key = req.extension<auth::ResolvedKey>();
  if (key == nullptr) return holder;
  holder.key = key->kind == auth::ResolvedKey::Kind::Bootstrap
                   ? std::string("bootstrap")
                   : "key " + std::to_string(key->key.id);
  if (auto presented = auth::presented_key(req.headers.find("x-typesense-api-key"), req.query)) {
    holder.label = std::string(presented->substr(0, 4));
  }
  return holder;
}

QueuedBodies::Holder body_holder(const Request& req, std::string_view route) {
  return holder_of(req, route);
}

// An absolute-form target's authority, as a Host header may hold it: a host (a registered
// name whose bytes, once decoded, are no control characters, an IPv4 address or a bracketed
// IP literal) and an optional port of at most 65535, nothing else.
bool valid_authority(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  const auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return false;
  const boost::urls::authority_view& view = *parsed;
  if (view.has_userinfo() || view.encoded_host().empty()) return false;
  if (view.has_port()) {
    const std::string_view port = view.port();
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (!port.empty() &&
        (ec != std::errc{} || end != port.data() + port.size() || number > 65535)) {
      return false;
    }
  }
  const std::string host = view.host();
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// An HTTP/1.1 absolute-form target ("http://host/path?query") becomes the origin-form of its
// path and query, its authority standing for the Host header. False for a target to refuse:
// another scheme, no host, user information, a malformed authority (asterisk- and
// authority-forms are no URI).
bool take_absolute_form(Request& req) {
  const std::string_view target = req.target;
  const auto colon = target.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = target.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  const std::string_view rest = target.substr(colon + 3);
  const auto end = std::min(rest.find('/'), rest.find('?'));
  const std::string_view authority = rest.substr(0, end);
  if (!valid_authority(authority)) return false;
  std::string origin =
      end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (!origin.starts_with('/')) origin.insert(0, 1, '/');
  req.headers.set("host", authority);
  req.set_target(std::move(origin));
  return true;
}

// A refusal with Retry-After (the server holds as many waiting bodies, or answers waiting for
// their readers, as it allows) is the server's design, not its fault: one WARN line per kind at
// most every kRefusalLineEveryMs, with the number refused since the previous line, however many
// come: a burst of a thousand refusals writes a few lines, not a thousand.
constexpr std::int64_t kRefusalLineEveryMs = 10000;

struct RefusalLine {
  std::atomic<std::uint64_t> unlogged{0};
  std::atomic<std::int64_t> line_ms{std::numeric_limits<std::int64_t>::min()};

  // The number refused since the previous line when a line is due now, else nullopt.
  std::optional<std::uint64_t> count() {
    unlogged.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t last = line_ms.load(std::memory_order_relaxed);
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < kRefusalLineEveryMs) {
      return std::nullopt;
    }
    if (!line_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return std::nullopt;
    return unlogged.exchange(0, std::memory_order_relaxed);
  }
};
RefusalLine g_body_refusals;
RefusalLine g_answer_refusals;
RefusalLine g_shutdown_refusals;

constexpr std::string_view kShuttingDown = "Server is shutting down";

void note_refusal(const Request& req, bool unread_answers_full) {
  const auto refused = (unread_answers_full ? g_answer_refusals : g_body_refusals).count();
  if (!refused) return;
  if (unread_answers_full) {
    const auto largest = unread_answers().largest_holder();
    log::warn(kTarget, "Requests refused until answers waiting for their readers leave room",
              {{"refused", *refused},
               {"status", 503},
               {"method", req.method},
               {"path", req.path},
               {"held_bytes", unread_answers().held()},
               {"largest_key", largest.label},
               {"largest_route", largest.route},
               {"largest_bytes", largest.bytes},
               {"every_ms", kRefusalLineEveryMs}});
    return;
  }
  const auto largest = queued_bodies().largest_holder();
  log::warn(kTarget, "Requests refused until bodies waiting for their turn leave room",
            {{"refused", *refused},
             {"status", 503},
             {"method", req.method},
             {"path", req.path},
             {"held_bytes", queued_bodies().held()},
             {"largest_key", largest.label},
             {"largest_route", largest.route},
             {"largest_bytes", largest.bytes},
             {"every_ms", kRefusalLineEveryMs}});
}

// The same for a refusal for lack of room on an account of the memory ledger (a head, an answer
// being built): one WARN line at most every kRefusalLineEveryMs for all accounts together.
RefusalLine g_room_refusals;

void note_room_refusal_line(std::string_view account, std::string_view method,
                            std::string_view path) {
  const auto refused = g_room_refusals.count();
  if (!refused) return;
  std::uint64_t held = 0;
  std::uint64_t bound = 0;
  for (const common::MemoryAccount* a : common::ledger_accounts()) {
    if (a->name() != account) continue;
    held = a->held();
    bound = a->bound();
  }
  log::warn(kTarget, "Requests refused until the memory ledger's account leaves room",
            {{"refused", *refused},
             {"status", 503},
             {"account", account},
             {"method", method},
             {"path", path},
             {"held_bytes", held},
             {"bound_bytes", bound},
             {"every_ms", kRefusalLineEveryMs}});
}

std::string_view route_label(const Router::Route* route) {
  if (route == nullptr) return "unmatched";
  // The document collection route carries the trailing slash of its label family.
  if (route->pattern == "/collections/{name}/documents") return "/collections/{name}/documents/";
  return route->pattern;
}

std::string_view version_text(int version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    default:
      return "HTTP/1.1";
  }
}

}  // namespace

std::unique_ptr<UnreadAnswerHold> open_answer_hold(const Request& request, std::string_view route,
                                                   std::shared_ptr<AnswerFloor> floor) {
  return unread_answers().open(holder_of(request, route), std::move(floor));
}

std::optional<Response> check_key_again(Request& request) {
  const KeyCheck* found = request.extension<KeyCheck>();
  if (found == nullptr || !found->auth) return std::nullopt;
  // A copy: the hook sets the request's extensions as it resolves the key afresh.
  const KeyCheck check = *found;
  return (*check.auth)(*check.state, request, check.scope);
}

Request key_check_request(const Request& request) {
  Request copy;
  copy.method = request.method;
  copy.target = request.target;
  copy.path = request.path;
  copy.query = request.query;
  copy.version = request.version;
  copy.headers = request.headers;
  copy.peer = request.peer;
  copy.request_id = request.request_id;
  if (const KeyCheck* check = request.extension<KeyCheck>()) copy.set_extension(*check);
  return copy;
}

std::string redact_uri(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::string_view name = piece.substr(0, piece.find('='));
    if (!iequals(name, "x-typesense-api-key")) {
      if (!first) out += '&';
      out += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (out.back() == '?') out.pop_back();
  return out;
}

std::string_view method_label(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",  "POST",    "PUT",     "PATCH", "DELETE",
                                                "HEAD", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view m : kKnown) {
    if (m == method) return m;
  }
  return "OTHER";
}

Result<std::shared_ptr<Service>> Service::create(std::shared_ptr<AppState> state, Router api,
                                                 Router studio_routes, Router update_routes,
                                                 AuthHook auth) {
  auto cors = build_cors_settings(state->config->cors_origins);
  if (!cors) return fail(cors.error());
  std::shared_ptr<Service> s(new Service());
  const ServerOptions& opt = *state->config;
  s->cors_ = std::move(*cors);
  // Routes: API first, then the update route, then (when enabled) the dashboard endpoints.
  // Only the API routes pass authentication, whatever group their registration named.
  api.set_group(RouteGroup::Api);
  update_routes.set_group(RouteGroup::Update);
  studio_routes.set_group(RouteGroup::Studio);
  s->router_.merge(std::move(api));
  s->router_.merge(std::move(update_routes));
  if (opt.studio_enabled) s->router_.merge(std::move(studio_routes));
  s->fallback_ = make_studio_fallback(opt);
  if (auth) s->auth_ = std::make_shared<const AuthHook>(std::move(auth));
  // 3 x query_timeout_ms, capped at about a century so that deadlines never overflow.
  constexpr std::uint64_t kCap = 100ull * 365 * 24 * 3600 * 1000;
  std::uint64_t ms = std::min(opt.query_timeout_ms, kCap) * 3;
  s->timeout_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kCap)));
  unread_answers().set_bound(opt.max_unread_answer_bytes);
  if (const char* v = std::getenv("HALVEX_TEST_ROOM_WAIT_MS"); v != nullptr && *v) {
    s->room_wait_ =
        std::chrono::milliseconds(std::min<std::uint64_t>(std::strtoull(v, nullptr, 10), kCap));
  }
  s->state_ = std::move(state);
  return s;
}

std::optional<Response> Service::begin(Exchange& ex) const {
  Request& req = ex.request;
  if (ex.started == std::chrono::steady_clock::time_point{}) {
    ex.started = std::chrono::steady_clock::now();
  }
  ex.head_only = req.method == "HEAD";
  // Only a path names a resource here: an HTTP/1.1 absolute-form target is routed by its path,
  // and any other form (asterisk, authority, a :path of HTTP/2 that is no path) is refused.
  if (!req.target.starts_with('/') && (req.version >= 20 || !take_absolute_form(req))) {
    return Response::text(400, "Bad Request");
  }
  auto match = router_.match(req.method, req.path);
  if (!match && fallback_) return fallback_->serve(req);

  ex.layered = true;
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "started processing request",
               {{"method", req.method},
                {"uri", redact_uri(req.target)},
                {"version", version_text(req.version)}});
  }

  if (req.method == "OPTIONS") {
    ex.preflight = true;
    return Response(200);
  }

  std::uint64_t limit = match ? std::min(body_limit(), match->route->body_limit) : body_limit();
  if (match && takes_body(req.method)) limit = std::min(limit, queued_bodies().total_bound());
  if (auto len = declared_length(req); len && *len > limit) {
    return Response::text(413, "length limit exceeded");
  }

  if (!req.peer) return Response(500);
  if (!ip_allowed(*state_->ip_allowlist, *req.peer)) {
    log::warn(kTarget, "HTTP access denied: IP not in allowlist",
              {{"peer", req.peer->to_string()}, {"path", req.path}});
    return message_response(403, "Access denied: IP not in allowlist");
  }

  req.request_id = g_next_request_id.fetch_add(1, std::memory_order_relaxed);
  if (state_->metrics) {
    state_->metrics->count_http_request(method_label(req.method),
                                        route_label(match ? match->route : nullptr));
  }

  if (!match) return Response(404);
  // The dashboard's endpoints need a key too (the action "*", like any path the action table
  // does not name); only the update route is open.
  if (match->route->group != RouteGroup::Update && auth_) {
    // A method the route does not serve answers 405 after the checks of a path-named route.
    const auth::RouteScope scope =
        match->handler != nullptr ? match->scope : auth::RouteScope::path();
    if (auto denial = (*auth_)(*state_, req, scope)) return denial;
    req.set_extension(KeyCheck{auth_, state_, scope});
  }
  if (match->handler == nullptr) {
    Response r(405);
    r.headers.set("allow", match->allow());
    return r;
  }
  ex.route = match->route;
  ex.handler = match->handler;
  ex.scope = match->scope;
  req.params = std::move(match->params);
  // Only now, with the key checked, may the body take a share of the budget, and only by the
  // bytes that arrive (admit_body): a declared length holds nothing. A write's share is in its
  // write queue; any other request's opens with its first bytes.
  ex.keeps_body = takes_body(req.method);
  if (ex.keeps_body) {
    if (auto queue = queue_of_write(req, match->scope)) {
      req.queued_body =
          queued_bodies().open(std::move(*queue), body_holder(req, route_label(ex.route)));
    }
  }
  return std::nullopt;
}

std::uint64_t Service::body_limit(const Exchange& ex) const {
  std::uint64_t limit =
      ex.route != nullptr ? std::min(body_limit(), ex.route->body_limit) : body_limit();
  if (ex.keeps_body) limit = std::min(limit, queued_bodies().total_bound());
  return limit;
}

bool Service::admit_body(Exchange& ex, std::uint64_t bytes) {
  if (!ex.keeps_body) return true;
  std::shared_ptr<QueuedBodyHold>& hold = ex.request.queued_body;
  if (hold == nullptr) {
    if (bytes == 0) return true;
    hold = queued_bodies().open_request(body_holder(ex.request, route_label(ex.route)));
  }
  return hold->hold(bytes);
}

void note_room_refusal(std::string_view account, std::string_view method, std::string_view path) {
  note_room_refusal_line(account, method, path);
}

Response Service::queue_full() {
  Response r = message_response(
      503, "Too many request bytes are waiting for their turn: retry the request later.");
  r.headers.set("retry-after", "1");
  return r;
}

std::shared_ptr<UnreadAnswerHold> Service::open_answer_hold(const Exchange& ex) {
  return server::open_answer_hold(ex.request, route_label(ex.route), ex.answer_floor);
}

std::uint64_t Service::answer_reserve(const Exchange& ex) {
  if (ex.route == nullptr || answer_made_again(ex)) return 0;
  // A JSON import answers at most the floor whole; past it its result lines are a stream.
  if (ex.route->pattern == "/collections/{name}/documents/import") return AnswerFloor::kBytes;
  const std::uint64_t body = ex.request.body.size();
  // At most a key's half: another key's slow readers then always leave room for it. At least
  // the connection's floor, which a small write's room then never waits beyond.
  const std::uint64_t half = unread_answers().key_bound();
  return body >= half / 2 ? half : std::max<std::uint64_t>(2 * body, AnswerFloor::kBytes);
}

std::chrono::steady_clock::time_point Service::reserve_deadline() const {
  const auto now = std::chrono::steady_clock::now();
  return room_wait_ ? now + std::min<std::chrono::steady_clock::duration>(timeout_, *room_wait_)
                    : now + timeout_;
}

bool Service::hold_answer(Exchange& ex, Response& answer) const {
  const std::uint64_t bytes = answer.stream ? 0 : answer.body.size();
  if (!ex.answer_hold) {
    if (bytes == 0) return true;
    ex.answer_hold = open_answer_hold(ex);
  }
  if (ex.answer_hold->hold(bytes)) return true;
  // Small and bounded by the server, not by the request: the probe and errors never wait.
  const bool probe = ex.route != nullptr && ex.route->pattern.starts_with("/health");
  if (bytes <= AnswerFloor::kBytes && (answer.status >= 400 || probe)) {
    ex.answer_hold->force(bytes);
    return true;
  }
  if (answer_made_again(ex) && bytes <= unread_answers().key_bound()) {
    // The connection drops it: the room a wait gave it earlier goes back, and its pages, left
    // in the arena of the thread that built it, once requests pause.
    ex.answer_hold->hold(0);
    common::release_free_memory_when_quiet(std::chrono::seconds(1));
    return false;
  }
  // Out in pieces as its client takes them: no more than a piece waits on the ledger, and the
  // rest, which exists already, stays on the account of answers being built until it goes.
  ex.answer_hold->hold(0);
  common::MemoryHold built = answer_room(*state_, ex.request);
  if (!built.hold(bytes)) {
    // A read larger than a key's half is asked again later rather than kept past the bounds:
    // each such request would hold its whole answer beside the others.
    if (answer_made_again(ex)) {
      answer = no_answer_room_response();
      ex.answer_hold->force(answer.body.size());
      return true;
    }
    built.keep(bytes);
  }
  answer.headers.remove("content-length");
  answer.stream =
      answer_in_pieces(std::move(answer.body),
                       server::open_answer_hold(ex.request, route_label(ex.route), ex.answer_floor),
                       std::move(built));
  answer.body.clear();
  return true;
}

Response Service::no_room_for_answer(Exchange& ex) {
  ex.answer_refused = true;
  Response r = message_response(
      503,
      "Too many answer bytes are waiting for their readers: read answers as they come, or ask "
      "for fewer hits, and retry the request later.");
  r.headers.set("retry-after", "1");
  return r;
}

Response Service::shutting_down() {
  Response r = message_response(503, std::string(kShuttingDown));
  r.headers.set("retry-after", "1");
  r.refused_room = kShuttingDown;
  return r;
}

Response Service::run(Exchange& ex) const {
  if (log::enabled(log::Level::Debug, kTarget)) {
    // The request is whole here: its body has come (and holds its share until it runs).
    log::debug(kTarget, "running request handler",
               {{"method", ex.request.method},
                {"path", ex.request.path},
                {"body_bytes", std::uint64_t{ex.request.body.size()}},
                {"rid", ex.request.request_id}});
  }
  // A handler that throws (an allocation a request asked for, a fault) fails its request
  // only: the worker thread and the process go on.
  try {
    // The key as it is now: one deleted or expired while the request waited answers as it
    // would have at the head, and a valid one is resolved afresh for the handler.
    if (ex.recheck_key) {
      if (auto denial = check_key_again(ex.request)) {
        ex.request.queued_body.reset();
        return std::move(*denial);
      }
    }
    Response r = (*ex.handler)(*state_, ex.request);
    // Answered here: the body waits no longer. A handler that answers later either took its
    // hold into the job that answers (given back when that job has answered) or keeps it until the
    // answer comes (finish).
    if (!r.pending) ex.request.queued_body.reset();
    return r;
  } catch (const std::exception& e) {
    log::error(kTarget, "request handler failed",
               {{"method", ex.request.method}, {"path", ex.request.path}, {"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "request handler failed",
               {{"method", ex.request.method}, {"path", ex.request.path}});
  }
  ex.request.queued_body.reset();
  return message_response(500, "Internal Server Error");
}

Response Service::body_too_large(Exchange&) const {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response Service::timeout_response() const { return Response(408); }

bool Service::is_write(const Exchange& ex) {
  return ex.request.method != "GET" && ex.request.method != "HEAD";
}

std::chrono::steady_clock::time_point Service::answer_deadline(const Exchange& ex) const {
  if (is_write(ex)) return std::chrono::steady_clock::time_point::max();
  return ex.started + timeout_;
}

std::chrono::steady_clock::time_point Service::room_deadline(const Exchange& ex) const {
  const auto deadline = ex.started + timeout_;
  if (!room_wait_) return deadline;
  return std::min(deadline, std::chrono::steady_clock::now() + *room_wait_);
}

std::chrono::steady_clock::time_point Service::body_deadline(const Exchange& ex) const {
  if (!is_write(ex)) return ex.started + timeout_;
  return ex.started + std::max(timeout_, state_->config->header_read_timeout);
}

void Service::finish(Exchange& ex, Response& response) const {
  ex.request.queued_body.reset();  // answered: its body waits for nothing any more
  if (!ex.layered) return;
  const Request& req = ex.request;
  if (req.request_id != 0) response.headers.set("x-request-id", std::to_string(req.request_id));
  if (!ex.preflight) compress_response(req, response);
  // Compressed, the answer holds fewer bytes (a codec's few bytes of framing past what was
  // counted exist already, and are held whatever the bounds).
  if (ex.answer_hold) {
    const std::uint64_t bytes = response.stream ? 0 : response.body.size();
    if (!ex.answer_hold->hold(bytes)) ex.answer_hold->force(bytes);
  }
  apply_cors(cors_, req, response, ex.preflight);
  auto latency =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ex.started)
          .count();
  log::debug(kTarget, "finished processing request",
             {{"latency_ms", latency}, {"status", response.status}, {"rid", req.request_id}});
  // 501 answers a request for something not built: like a 4xx it is the client's doing, and a
  // client must not be able to fill the log at ERROR; the debug event above records it. The
  // readiness probe's 503 (no collection holds data yet) is its answer, not a failure.
  const bool probe_answer =
      response.status == 503 && ex.route != nullptr && ex.route->pattern == "/health/ready";
  if (response.status == 503 && response.headers.contains("retry-after")) {
    if (response.refused_room.empty()) {
      note_refusal(req, ex.answer_refused);
    } else if (response.refused_room == kShuttingDown) {
      if (const auto refused = g_shutdown_refusals.count()) {
        log::warn(kTarget, "Requests refused while the server shuts down",
                  {{"refused", *refused},
                   {"status", 503},
                   {"method", req.method},
                   {"path", req.path},
                   {"every_ms", kRefusalLineEveryMs}});
      }
    } else {
      note_room_refusal(response.refused_room, req.method, req.path);
    }
  } else if (response.status >= 500 && response.status != 501 && !probe_answer) {
    log::error(kTarget, "response failed",
               {{"method", req.method},
                {"path", req.path},
                {"status", response.status},
                {"latency_ms", latency},
                {"rid", req.request_id}});
  }
}

}  // namespace halvex::server
