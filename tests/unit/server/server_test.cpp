// In-process server tests over real sockets: layers, routing, HTTP/2, TLS and shutdown.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "server/compression.hpp"
#include "test_client.hpp"

namespace halvex::server {
namespace {

using namespace std::chrono_literals;
using testing::request;
using testing::run_command;

// Port 0 lets the system pick a free loopback port, so tests and several servers in one test never
// compete for an address. With the dashboard off, a path that matches no route gives a 404 instead
// of the dashboard page. Tests change the returned copy before they pass it to start().
ServerOptions test_options() {
  ServerOptions o;
  o.api_addr = "127.0.0.1:0";
  o.worker_threads = 4;
  o.studio_enabled = false;
  return o;
}

// Owns the running server: it lives until this value leaves scope or a test calls server.reset().
// Anything a handler captures by reference must therefore be declared before it. The port has to
// be read from here, since api_addr names only port 0.
struct Started {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Builds the application state, then starts the server on it, and expects both steps to succeed.
// Tests of a refused start call make_app_state and HttpServer::start themselves to look at the
// error. The options come by value, so a test may alter its own copy and start a second server.
Started start(ServerOptions options, ServerRoutes routes = {}) {
  auto state = make_app_state(std::move(options), nullptr, 0);
  EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().message);
  auto server = HttpServer::start(*state, std::move(routes));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
  Started s;
  // Read before the move on the next line, which leaves the pointer inside the result null.
  s.port = (*server)->port();
  s.server = std::move(*server);
  return s;
}

Handler fixed(Response r) {
  // The response is held by value and copied out on each call, so the same handler can answer many
  // requests, on several workers at once.
  return [r](AppState&, Request&) { return r; };
}

// The handler blocks its worker for the whole sleep. The flag is set before the sleep, so a test
// that waits for it knows that the request is inside the handler and not still being read. Only a
// pointer to the flag is kept: it must outlive the server.
Handler sleeping(std::chrono::milliseconds d, std::atomic<bool>* started = nullptr,
                 std::string body = "{\"slow\":true}") {
  return [d, body, started](AppState&, Request&) {
    if (started != nullptr) *started = true;
    std::this_thread::sleep_for(d);
    return Response::json(body);
  };
}

TEST(ServerTest, HealthAndHeadAndMethodNotAllowed) {
  auto s = start(test_options());
  auto get = request(s.port, "GET", "/health");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "{\"ok\":true}");
  EXPECT_EQ(get.header("content-type"), "application/json");
  EXPECT_FALSE(get.header("x-request-id").empty());

  auto head = request(s.port, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  // Eleven is the length of {"ok":true}: HEAD announces the size of the body GET would send, but
  // sends none.
  EXPECT_EQ(head.header("content-length"), "11");
  EXPECT_TRUE(head.body.empty());

  // A 405 and not a 404: the path is known, only the method is wrong. HEAD is listed beside GET
  // because a GET route answers both.
  auto del = request(s.port, "DELETE", "/collections/books/documents/search");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");

  auto override_post = request(s.port, "POST", "/collections/books/overrides");
  EXPECT_EQ(override_post.status, 405);

  // The route is in the default table, but no handler was set for it, hence the 501. Tests that
  // need a real answer fill the slot with set_handler.
  auto stub = request(s.port, "GET", "/collections/books");
  EXPECT_EQ(stub.status, 501);
  EXPECT_EQ(stub.header("content-type"), "application/json");
}

TEST(ServerTest, PendingAnswerFreesTheWorker) {
  // One worker: were it waiting in the pending handler, /health could not answer before the
  // pending answer is completed.
  ServerOptions o = test_options();
  o.worker_threads = 1;
  ServerRoutes routes;
  // Guards the list of waiting answers, which the worker appends to while the test threads read
  // it. Both are captured by reference and declared before the server, so they outlive it.
  std::mutex mu;
  std::vector<std::shared_ptr<PendingResponse>> waiting;
  routes.api.set_handler("GET", "/aliases", [&](AppState&, Request&) {
    auto pending = std::make_shared<PendingResponse>();
    {
      std::lock_guard lock(mu);
      // The list and the response share the same object, so the test can complete the answer long
      // after the handler has returned.
      waiting.push_back(pending);
    }
    Response r;
    r.pending = std::move(pending);
    return r;
  });
  auto s = start(o, std::move(routes));
  // Waits until n requests have arrived, then completes the n-th, which sits at index n - 1. The
  // lock is dropped before each pause; held through it, it would keep the handler from adding the
  // entry waited for.
  auto complete_when = [&](std::size_t n, std::string body) {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (waiting.size() >= n) {
          waiting[n - 1]->complete(Response::json(std::move(body)));
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  };
  std::thread http1_client([&] {
    const auto r = request(s.port, "GET", "/aliases");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"later\":1}");
    EXPECT_FALSE(r.header("x-request-id").empty());  // the layers still see the answer
  });
  std::string h2;
  std::thread http2_client([&] {
    // Prior knowledge makes curl speak HTTP/2 from the first byte, without an upgrade. The -w
    // format appends a space and the status to the body, so one string comparison checks both.
    h2 = run_command("curl -s --http2-prior-knowledge -o - -w ' %{http_code}' http://127.0.0.1:" +
                     std::to_string(s.port) + "/aliases");
  });
  // Both requests wait in their pending answers; the one worker still serves /health.
  while (true) {
    {
      std::lock_guard lock(mu);
      if (waiting.size() == 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(request(s.port, "GET", "/health").status, 200);
  // Either client may have arrived first, so entry 1 can belong to the HTTP/1.1 or to the HTTP/2
  // request. Both get the same body for that reason.
  complete_when(1, "{\"later\":1}");
  complete_when(2, "{\"later\":1}");
  http1_client.join();
  http2_client.join();
  EXPECT_EQ(h2, "{\"later\":1} 200");
}

TEST(ServerTest, ApiErrorRendersAsJson) {
  ServerRoutes routes;
  routes.api.set_handler("GET", "/collections/{name}", [](AppState&, Request& req) {
    // The name comes from the {name} part of the route: for /collections/x it is x, which gives
    // the message expected below.
    return ApiError(ApiError::NotFound, "Collection `" + *req.param("name") + "` not found.")
        .into_response();
  });
  auto s = start(test_options(), std::move(routes));
  auto r = request(s.port, "GET", "/collections/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"message\":\"Collection `x` not found.\"}");
}

// A handler that throws took its worker thread, and so the process, down with it.
TEST(ServerTest, ThrowingHandlerFailsItsRequestOnly) {
  ServerRoutes routes;
  routes.api.set_handler("GET", "/collections",
                         [](AppState&, Request&) -> Response { throw std::bad_alloc(); });
  auto s = start(test_options(), std::move(routes));
  for (int i = 0; i < 8; ++i) {  // more than the 4 workers
    auto r = request(s.port, "GET", "/collections");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"message\":\"Internal Server Error\"}");
  }
  // The shell prints nothing when curl is absent. Only the HTTP/2 check is then left out; the
  // HTTP/1.1 checks and the last /health request still run.
  if (!run_command("command -v curl").empty()) {
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port);
    EXPECT_EQ(run_command("curl -s --http2-prior-knowledge -o /dev/null -w '%{http_code}' " + url +
                          "/collections"),
              "500");
  }
  EXPECT_EQ(request(s.port, "GET", "/health").status, 200);
}

ServerRoutes routes_with_auth() {
  ServerRoutes routes;
  // An empty optional lets the request go on to its route; a response ends it there. The scope is
  // ignored, so one key opens every route that asks the hook. A test below sends the header name
  // in upper case, and the lookup must still find it.
  routes.auth = [](AppState&, Request& req, auth::RouteScope) -> std::optional<Response> {
    const std::string* key = req.headers.find("x-typesense-api-key");
    if (key != nullptr && *key == "k") return std::nullopt;
    return message_response(401, "No API key provided.");
  };
  routes.studio.add("GET", "/api/studio/queries", fixed(Response::json("[]")));
  routes.update.add("GET", "/api/update/download", fixed(Response::json("{}")));
  return routes;
}

TEST(ServerTest, AuthenticationSlotCoversApiAndDashboardRoutes) {
  auto s = start(test_options(), routes_with_auth());
  auto denied = request(s.port, "GET", "/collections");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, "{\"message\":\"No API key provided.\"}");
  EXPECT_FALSE(denied.header("x-request-id").empty());
  // The method check comes after authentication.
  EXPECT_EQ(request(s.port, "DELETE", "/collections/b/documents/search").status, 401);
  EXPECT_EQ(
      request(s.port, "DELETE", "/collections/b/documents/search", "X-TYPESENSE-API-KEY: k\r\n")
          .status,
      405);
  EXPECT_EQ(request(s.port, "GET", "/api/update/download").status, 200);
  // studio_enabled is false here: the dashboard endpoints do not exist.
  EXPECT_EQ(request(s.port, "GET", "/api/studio/queries").status, 404);

  auto o = test_options();
  o.studio_enabled = true;
  auto with_studio = start(o, routes_with_auth());
  // The dashboard's endpoints need a key as well; the update route does not.
  EXPECT_EQ(request(with_studio.port, "GET", "/api/studio/queries").status, 401);
  auto q = request(with_studio.port, "GET", "/api/studio/queries", "x-typesense-api-key: k\r\n");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "[]");
  EXPECT_FALSE(q.header("x-request-id").empty());
}

TEST(ServerTest, UnmatchedPathWithoutStudioIs404ThroughLayers) {
  auto s = start(test_options());
  // The trailing slash makes this a different path from /collections, so no route matches. The
  // request id shows that the empty 404 still passed through the layers.
  auto r = request(s.port, "GET", "/collections/");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.header("x-request-id").empty());
  EXPECT_EQ(request(s.port, "POST", "/nowhere").status, 404);
}

TEST(ServerTest, RequestIdsIncrease) {
  auto s = start(test_options());
  // The id must be a decimal number, as std::stoull throws on an empty or non-numeric header. Only
  // the order of the two is checked, not that they are consecutive.
  auto a = std::stoull(request(s.port, "GET", "/health").header("x-request-id"));
  auto b = std::stoull(request(s.port, "GET", "/health").header("x-request-id"));
  EXPECT_GT(b, a);
}

TEST(ServerTest, CorsOpenShape) {
  auto s = start(test_options());
  auto r = request(s.port, "GET", "/health", "Origin: https://example.com\r\n");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.header("access-control-expose-headers"), "*");
  EXPECT_NE(r.header("vary").find("origin"), std::string::npos);
  EXPECT_NE(r.header("vary").find("access-control-request-method"), std::string::npos);

  // No handler is set here, so the 200 with an empty body comes from the CORS layer itself and not
  // from the route.
  auto pre = request(s.port, "OPTIONS", "/collections/books/documents/search",
                     "Origin: https://example.com\r\nAccess-Control-Request-Method: GET\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
  EXPECT_FALSE(pre.has("x-request-id"));  // answered before the request context
}

TEST(ServerTest, CorsListShape) {
  auto o = test_options();
  o.cors_origins = {"https://a.example"};
  auto s = start(o);
  auto ok = request(s.port, "GET", "/health", "Origin: https://a.example\r\n");
  EXPECT_EQ(ok.header("access-control-allow-origin"), "https://a.example");
  EXPECT_FALSE(ok.has("access-control-expose-headers"));
  // An origin outside the list gets no allow header, but vary is still sent, so that a cache does
  // not hand one origin's answer to another.
  auto other = request(s.port, "GET", "/health", "Origin: https://b.example\r\n");
  EXPECT_FALSE(other.has("access-control-allow-origin"));
  EXPECT_TRUE(other.has("vary"));
  auto pre = request(s.port, "OPTIONS", "/health", "Origin: https://a.example\r\n");
  EXPECT_EQ(pre.status, 200);
  EXPECT_FALSE(pre.has("access-control-allow-methods"));
}

TEST(ServerTest, BodyLimit) {
  auto o = test_options();
  o.max_http_body_bytes = 1000;
  o.allowed_ips = "10.0.0.0/8";  // the size check lies outside the allow-list
  ServerRoutes routes;
  routes.api.set_handler("POST", "/collections", [](AppState&, Request& req) {
    return Response::json("{\"size\":" + std::to_string(req.body.size()) + "}");
  });
  auto s = start(o, std::move(routes));
  // One byte over the limit of 1000 gives 413 although the client's address is not in the
  // allow-list either, which shows the size check runs first. With exactly 1000 bytes the size
  // passes, and the list answers 403 for 127.0.0.1.
  auto big = request(s.port, "POST", "/collections", "", std::string(1001, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "length limit exceeded");
  EXPECT_EQ(big.header("content-type"), "text/plain; charset=utf-8");

  // Within the limit the allow-list (not the size check) answers.
  EXPECT_EQ(request(s.port, "POST", "/collections", "", std::string(1000, 'x')).status, 403);
}

TEST(ServerTest, BodyLimitPassesAtLimitAndCatchesChunked) {
  auto o = test_options();
  o.max_http_body_bytes = 1000;
  ServerRoutes routes;
  routes.api.set_handler("POST", "/collections", [](AppState&, Request& req) {
    return Response::json("{\"size\":" + std::to_string(req.body.size()) + "}");
  });
  auto s = start(o, std::move(routes));
  auto ok = request(s.port, "POST", "/collections", "", std::string(1000, 'x'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"size\":1000}");

  // A chunked body that grows past the limit while read.
  std::string chunked =
      "POST /collections HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3e9\r\n" +
      std::string(1001, 'y') + "\r\n0\r\n\r\n";
  // The chunk size is hexadecimal: 3e9 is 3*256 + 14*16 + 9 = 1001, one byte over the limit. No
  // length is announced in the head, so the excess shows only from the chunked body itself.
  auto over = testing::send_raw(s.port, chunked);
  EXPECT_EQ(over.status, 413);
}

TEST(ServerTest, ExpectContinue) {
  ServerRoutes routes;
  routes.api.set_handler("POST", "/collections", [](AppState&, Request& req) {
    return Response::json("{\"size\":" + std::to_string(req.body.size()) + "}");
  });
  auto s = start(test_options(), std::move(routes));
  int fd = testing::connect_to(s.port);
  ASSERT_GE(fd, 0);
  std::string head =
      "POST /collections HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n";
  // A raw socket is used because the body must be held back until the interim answer has come.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the whole test process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The exact match also proves that nothing follows the interim answer yet: the handler cannot
  // have run, since the five body bytes are not sent.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  // The request asked for connection: close, so the final answer ends where the server closes, and
  // the loop reads until recv returns 0 or fails.
  std::string rest;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto r = testing::parse_response(rest);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"size\":5}");
}

TEST(ServerTest, CompressionRules) {
  std::string big = "[";
  for (int i = 0; i < 250; ++i) big += "{\"n\":" + std::to_string(i) + "},";
  // The empty object after the last comma keeps the array valid JSON. The text comes to 2394
  // bytes, so it is large and repetitive enough to be compressed.
  big += "{}]";
  ASSERT_GT(big.size(), 2000u);
  ServerRoutes routes;
  routes.api.set_handler("GET", "/collections", fixed(Response::json(big)));
  // Twenty bytes of JSON: the type can be compressed and the client accepts zstd, so only the
  // small size keeps this answer plain.
  routes.api.set_handler("GET", "/aliases", fixed(Response::json(std::string(20, ' '))));
  Response png(200);
  png.headers.set("content-type", "image/png");
  // 4000 equal bytes would shrink very well. That the answer stays plain is therefore due to its
  // image type and not to its size.
  png.body = std::string(4000, 'p');
  routes.api.set_handler("GET", "/presets", fixed(png));
  auto s = start(test_options(), std::move(routes));

  auto z = request(s.port, "GET", "/collections", "Accept-Encoding: zstd\r\n");
  EXPECT_EQ(z.header("content-encoding"), "zstd");
  EXPECT_LT(z.body.size(), big.size());
  auto g = request(s.port, "GET", "/collections", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(g.header("content-encoding"), "gzip");
  auto plain = request(s.port, "GET", "/collections");
  EXPECT_FALSE(plain.has("content-encoding"));
  EXPECT_EQ(plain.body, big);

  auto small = request(s.port, "GET", "/aliases", "Accept-Encoding: zstd\r\n");
  EXPECT_FALSE(small.has("content-encoding"));
  EXPECT_EQ(small.body.size(), 20u);
  auto image = request(s.port, "GET", "/presets", "Accept-Encoding: gzip\r\n");
  EXPECT_FALSE(image.has("content-encoding"));
}

TEST(ServerTest, AllowListDenies) {
  auto o = test_options();
  o.allowed_ips = "10.0.0.0/8";
  auto s = start(o);
  auto r = request(s.port, "GET", "/health");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"message\":\"Access denied: IP not in allowlist\"}");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // No request id: the allow-list answers before the request context is set up.
  EXPECT_FALSE(r.has("x-request-id"));

  auto admitted = o;
  // Entries are separated by commas, with blanks around them allowed. An address without a prefix
  // admits just that host.
  admitted.allowed_ips = "10.0.0.0/8, 127.0.0.1";
  auto s2 = start(admitted);
  EXPECT_EQ(request(s2.port, "GET", "/health").status, 200);
}

TEST(ServerTest, InvalidAllowListStopsStartUp) {
  auto o = test_options();
  // An IPv4 address has 32 bits, so /33 cannot be a prefix length. The list is parsed when the
  // state is made, before any server exists, which is why the test does not use start().
  o.allowed_ips = "10.0.0.0/33";
  auto state = make_app_state(o, nullptr, 0);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message, "prefix /33 too large for 10.0.0.0/33 (max /32)");
}

TEST(ServerTest, TimeoutAnswers408AndDropsLateAnswer) {
  auto o = test_options();
  o.query_timeout_ms = 50;  // 150 ms request time-out
  ServerRoutes routes;
  // The handler outlasts the 150 ms limit, so the 408 goes out while it still holds its worker.
  // The 300 ms pause below then brings the test to about 450 ms, past the handler's end at 400 ms.
  routes.api.set_handler("GET", "/collections", sleeping(400ms));
  auto s = start(o, std::move(routes));
  auto r = request(s.port, "GET", "/collections");
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(r.body.empty());
  // The connection still serves the next request once the handler is done.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request(s.port, "GET", "/health").status, 200);
}

// A write answers what happened to it, however long it took: the request time-out bounds
// reads only.
TEST(ServerTest, WriteIsNotCutByTheRequestTimeout) {
  auto o = test_options();
  o.query_timeout_ms = 0;  // every read would time out at once
  ServerRoutes routes;
  routes.api.set_handler("POST", "/collections", sleeping(300ms, nullptr, "{\"written\":true}"));
  auto s = start(o, std::move(routes));
  auto r = request(s.port, "POST", "/collections", "", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"written\":true}");
  if (run_command("command -v curl").empty()) return;
  // The same write over HTTP/2, where the time-out must spare it as well.
  const std::string out = run_command(
      "curl -s --http2-prior-knowledge -X POST -d '{}' -o - -w ' %{http_code}' "
      "http://127.0.0.1:" +
      std::to_string(s.port) + "/collections");
  EXPECT_EQ(out, "{\"written\":true} 200");
}

TEST(ServerTest, SlowRequestInFlightAtShutdownCompletes) {
  ServerRoutes routes;
  // Declared before the server because the handler writes to it. The test waits for it, so that
  // shutdown finds the request inside its handler and not still on the way.
  std::atomic<bool> started{false};
  routes.api.set_handler("GET", "/collections", sleeping(500ms, &started));
  auto s = start(test_options(), std::move(routes));
  testing::RawResponse slow;
  std::thread client([&] { slow = request(s.port, "GET", "/collections"); });
  while (!started) std::this_thread::sleep_for(5ms);
  s.server->shutdown();
  // New connections are refused once shutdown began.
  std::this_thread::sleep_for(50ms);
  // Status 0 stands for no HTTP answer at all. The handler's 500 ms sleep leaves time to try this
  // connection while the first request is still running.
  EXPECT_EQ(request(s.port, "GET", "/health").status, 0);
  s.server->wait();
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "{\"slow\":true}");
  // The answer in flight is delivered whole, but tells the client that the connection will not be
  // used again.
  EXPECT_EQ(slow.header("connection"), "close");
}

TEST(ServerTest, Http2RequestInFlightAtShutdownCompletes) {
  if (run_command("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  ServerRoutes routes;
  std::atomic<bool> started{false};
  routes.api.set_handler("GET", "/collections", sleeping(500ms, &started));
  auto s = start(test_options(), std::move(routes));
  std::string out;
  std::thread client([&] {
    out = run_command("curl -s --http2-prior-knowledge -o - -w ' %{http_code}' http://127.0.0.1:" +
                      std::to_string(s.port) + "/collections");
  });
  while (!started) std::this_thread::sleep_for(5ms);
  // No shutdown() comes before this call, so wait() has to begin the shutdown itself; otherwise
  // the test would hang here.
  s.server->wait();
  client.join();
  EXPECT_EQ(out, "{\"slow\":true} 200");
}

TEST(ServerTest, SilentConnectionIsClosed) {
  auto o = test_options();
  o.header_read_timeout = 200ms;
  auto s = start(o);
  int fd = testing::connect_to(s.port);
  ASSERT_GE(fd, 0);
  // Bounds the read at 5 s, so a server that never closes fails the test instead of hanging it.
  // The results differ: recv gives 0 for an orderly close, but -1 when this limit runs out.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
}

// Connections that sent only the HTTP/2 preface and an empty SETTINGS frame fill the connection
// limit: the next client is served once the idle time-out has closed them, and they see their
// end.
TEST(ServerTest, IdleHttp2ConnectionsGiveUpTheirSlots) {
  if (run_command("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  auto o = test_options();
  o.max_connections = 2;
  o.header_read_timeout = 300ms;
  auto s = start(o);
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length is passed explicitly because the text begins with a zero byte: built from the bare
  // literal, the string would be empty. Nine bytes are a whole HTTP/2 frame header, with no
  // payload after it.
  hello += std::string("\0\0\0\4\0\0\0\0\0", 9);  // SETTINGS, empty
  std::vector<int> idle;
  for (int i = 0; i < 2; ++i) {
    int fd = testing::connect_to(s.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    idle.push_back(fd);
  }
  // This client is the third on a server that admits two, so it waits until the 300 ms time-out
  // frees a slot. The 20 s limit makes curl give up if none is freed.
  EXPECT_EQ(run_command("curl -s --max-time 20 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                        std::to_string(s.port) + "/health"),
            "200");
  for (int fd : idle) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = 0;
    // Whatever the server sent before closing is read and thrown away. Only the last result
    // counts: 0 for the close, -1 if the 10 s limit ran out first.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the server closes the idle connection";
    ::close(fd);
  }
}

// One keep-alive connection carries both deadlines on one timer: a handler's time-out on its
// second request, a normal answer after it, then the idle close once no head arrives.
TEST(ServerTest, KeepAliveConnectionKeepsItsDeadlines) {
  auto o = test_options();
  o.query_timeout_ms = 50;  // 150 ms request time-out
  o.header_read_timeout = 600ms;
  ServerRoutes routes;
  routes.api.set_handler("GET", "/collections", sleeping(400ms));
  auto s = start(o, std::move(routes));
  int fd = testing::connect_to(s.port);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Sends one request on the shared connection and reads one answer. The connection stays open, so
  // the end of the answer is found from content-length and not from a close. On a close, an error
  // or the 5 s limit it returns an empty response, whose status fails the caller's check.
  auto exchange = [fd](const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    std::string raw;
    char buf[4096];
    // Every answer here is small: read until the head and the announced body are in.
    while (true) {
      auto end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto r = testing::parse_response(raw);
        // The body starts 4 bytes after the position found, past the blank line. Every answer must
        // carry content-length, even the empty 408, as std::stoul throws without it.
        if (raw.size() >= end + 4 + std::stoul(r.header("content-length"))) return r;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return testing::RawResponse{};
      raw.append(buf, static_cast<std::size_t>(n));
    }
  };
  EXPECT_EQ(exchange("/health").status, 200);
  // The handler would answer 200 after 400 ms: the 408 is the time-out's.
  EXPECT_EQ(exchange("/collections").status, 408);
  EXPECT_EQ(exchange("/health").status, 200);
  // Silent from now on: closed after the head time-out, not before.
  const auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  auto idle = std::chrono::steady_clock::now() - t0;
  // The lower bound lies 100 ms under the 600 ms time-out, because the server may start its timer
  // a little before the client has read the answer and taken t0.
  EXPECT_GE(idle, 500ms);
  EXPECT_LT(idle, 3s);
  ::close(fd);
}

TEST(ServerTest, KeepAliveServesSeveralRequests) {
  auto s = start(test_options());
  // Both requests go out in one write, so the server must keep the bytes after the first head for
  // the second. The closing header on the second tells the client where the answers end.
  std::string two =
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto r = testing::send_raw(s.port, two);
  EXPECT_EQ(r.status, 200);
  std::size_t first = r.raw.find("HTTP/1.1 200");
  EXPECT_NE(r.raw.find("HTTP/1.1 200", first + 1), std::string::npos);
}

TEST(ServerTest, StudioEmbeddedFallbackIsOutsideTheLayers) {
  auto o = test_options();
  o.studio_enabled = true;
  // The list shuts out the test's own address. The page's 200 thus shows that it is served outside
  // the layers, while the 403 for /collections at the end shows that the list is in force.
  o.allowed_ips = "10.0.0.0/8";
  auto s = start(o);
  auto index = request(s.port, "GET", "/", "Origin: https://x.example\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  EXPECT_FALSE(index.has("x-request-id"));
  EXPECT_FALSE(index.has("access-control-allow-origin"));
  // An unknown path gets the page, so that the browser can resolve its own routes. Only reads do:
  // the POST below gets 405, where a server without the dashboard gives 404.
  EXPECT_EQ(request(s.port, "GET", "/api/no-such-path").status, 200);
  EXPECT_EQ(request(s.port, "GET", "/favicon.svg").header("content-type"), "image/svg+xml");
  EXPECT_EQ(request(s.port, "POST", "/nowhere").status, 405);
  EXPECT_EQ(request(s.port, "GET", "/collections").status, 403);
}

TEST(ServerTest, StudioDirectoryMode) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("halvex-studio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>index</p>";
  std::ofstream(dir / "assets" / "app.js") << "console.log(1)";
  // Lies one level above the served directory, just where the two parent-path requests below
  // point.
  std::ofstream(dir.parent_path() / "halvex-secret.txt") << "secret";
  auto o = test_options();
  o.studio_enabled = true;
  o.studio_dir = dir.string();
  auto s = start(o);
  auto js = request(s.port, "GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");
  auto spa = request(s.port, "GET", "/some/client/route");
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(spa.body, "<p>index</p>");
  EXPECT_EQ(spa.header("content-type"), "text/html; charset=utf-8");
  auto escape = request(s.port, "GET", "/../halvex-secret.txt");
  EXPECT_EQ(escape.body, "<p>index</p>");
  // The dots are percent-encoded here, so a check on the raw path alone would not see them. Both
  // forms must give the fallback page, as an unknown path does.
  auto escape2 = request(s.port, "GET", "/%2e%2e/halvex-secret.txt");
  EXPECT_EQ(escape2.body, "<p>index</p>");
  auto part = request(s.port, "GET", "/assets/app.js", "Range: bytes=0-6\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  // The file has 14 bytes and both ends of a range count, so 0-6 is 7 bytes, "console". Below, -3
  // means the last three bytes, and 99 lies past the end, hence 416.
  EXPECT_EQ(part.header("content-range"), "bytes 0-6/14");
  EXPECT_EQ(request(s.port, "GET", "/assets/app.js", "Range: bytes=-3\r\n").body, "(1)");
  EXPECT_EQ(request(s.port, "GET", "/assets/app.js", "Range: bytes=99-\r\n").status, 416);
  auto modified = js.header("last-modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(
      request(s.port, "GET", "/assets/app.js", "If-Modified-Since: " + modified + "\r\n").status,
      304);
  // index.html read anew for its own path, but the fallback keeps the start-up text.
  std::ofstream(dir / "index.html") << "<p>changed</p>";
  EXPECT_EQ(request(s.port, "GET", "/index.html").body, "<p>changed</p>");
  EXPECT_EQ(request(s.port, "GET", "/elsewhere").body, "<p>index</p>");
  // The server is stopped before the directory it serves is removed.
  s.server.reset();
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / "halvex-secret.txt");
}

TEST(ServerTest, HttpPriorKnowledge) {
  if (run_command("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  std::string big(5000, 'a');
  ServerRoutes routes;
  routes.api.set_handler("POST", "/collections", [](AppState&, Request& req) {
    return Response::json("{\"size\":" + std::to_string(req.body.size()) + "}");
  });
  // Larger than the initial flow-control window: needs the client's window updates.
  routes.api.set_handler("GET", "/collections",
                         fixed(Response::text(200, std::string(1 << 20, 'z'))));
  auto s = start(test_options(), std::move(routes));
  std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  EXPECT_EQ(run_command("curl -s --http2-prior-knowledge -o /dev/null -w '%{size_download}' " +
                        url + "/collections"),
            std::to_string(1 << 20));
  std::string out = run_command(
      "curl -s --http2-prior-knowledge -o - -w ' %{http_code} %{http_version}' " + url + "/health");
  EXPECT_EQ(out, "{\"ok\":true} 200 2");
  auto body_file =
      std::filesystem::temp_directory_path() / ("halvex-h2-body-" + std::to_string(::getpid()));
  std::ofstream(body_file) << big;
  out =
      run_command("curl -s --http2-prior-knowledge -H 'content-type: text/plain' --data-binary @" +
                  body_file.string() + " -o - -w ' %{http_code}' " + url + "/collections");
  std::filesystem::remove(body_file);
  EXPECT_EQ(out, "{\"size\":5000} 200");
  out = run_command("curl -s --http2-prior-knowledge -I -o /dev/null -w '%{http_code}' " + url +
                    "/health");
  EXPECT_EQ(out, "200");
  // The -D - option prints the response head to standard output while the body is dropped, so the
  // two searches below look at headers only. HTTP/2 header names are lower case.
  out = run_command("curl -s --http2-prior-knowledge -X DELETE -D - -o /dev/null " + url +
                    "/collections/b/documents/search");
  EXPECT_NE(out.find("HTTP/2 405"), std::string::npos) << out;
  EXPECT_NE(out.find("allow: GET,HEAD"), std::string::npos) << out;
}

// Gives each test a fresh self-signed certificate and key. The tests of one process run one after
// another, so they can reuse the same directory name once TearDown has removed it.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command("command -v openssl").empty() || run_command("command -v curl").empty()) {
      GTEST_SKIP() << "openssl or curl not installed";
    }
    dir_ = std::filesystem::temp_directory_path() / ("halvex-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                key_ + " -out " + cert_ + " 2>/dev/null");
    // The output of openssl is discarded, so this is where a failed generation shows. Being fatal,
    // it also keeps the test body from running without a certificate.
    ASSERT_TRUE(std::filesystem::exists(cert_));
  }
  // Runs after a skipped SetUp as well. The path is then still empty, and removing a path that
  // does not exist is not an error.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(TlsTest, ServesHttp1AndHttp2) {
  auto o = test_options();
  o.tls_cert = cert_;
  o.tls_key = key_;
  auto s = start(o);
  std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/health";
  // The certificate is self-signed, so -k is needed for curl to accept it. The same port serves
  // both versions, and the printed version shows which one the handshake settled on.
  EXPECT_EQ(run_command("curl -sk --http1.1 -o - -w ' %{http_code} %{http_version}' " + url),
            "{\"ok\":true} 200 1.1");
  EXPECT_EQ(run_command("curl -sk --http2 -o - -w ' %{http_code} %{http_version}' " + url),
            "{\"ok\":true} 200 2");
  // Plain HTTP on the TLS port gets no HTTP answer.
  EXPECT_EQ(request(s.port, "GET", "/health").status, 0);
}

TEST_F(TlsTest, HandshakeFailuresAreLoggedAndTimedOut) {
  auto o = test_options();
  o.tls_cert = cert_;
  o.tls_key = key_;
  o.tls_handshake_timeout = 200ms;
  // Created before the server, so that it records from the start.
  log::LogCapture capture;
  auto s = start(o);
  // A client that closes before the handshake.
  ::close(testing::connect_to(s.port));
  // A client that never speaks is closed by the handshake time-out.
  int fd = testing::connect_to(s.port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ::close(fd);
  // Stops the server before the events are read, so that no connection is still being handled
  // while the log is searched.
  s.server.reset();
  bool saw_eof = false;
  for (const auto& e : capture.events()) {
    // The client's port differs on every run, so only the text before and after it is compared.
    if (e.message.starts_with("TLS handshake failed from 127.0.0.1:") &&
        e.message.ends_with(": tls handshake eof")) {
      saw_eof = true;
    }
  }
  EXPECT_TRUE(saw_eof);
}

TEST_F(TlsTest, LoadErrors) {
  // The certificate file is given as the key file too: it can be opened and read, but contains no
  // private key.
  auto only_certs = load_tls_config(cert_, cert_);
  ASSERT_FALSE(only_certs.has_value());
  EXPECT_EQ(only_certs.error().message, "No private key found in TLS key file");

  auto missing = load_tls_config((dir_ / "nope.pem").string(), (dir_ / "nope2.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("Failed to open TLS cert"), std::string::npos);

  auto o = test_options();
  // A certificate without a key passes make_app_state. The pair is checked only when the server
  // starts, so the error is expected from there.
  o.tls_cert = cert_;
  auto state = make_app_state(o, nullptr, 0);
  ASSERT_TRUE(state.has_value());
  auto server = HttpServer::start(*state, {});
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().message.find("only tls_cert is set"), std::string::npos);
}

TEST(ServerTest, Ipv6ListenerAndAllowList) {
  if (run_command("command -v curl").empty()) GTEST_SKIP() << "curl not installed";
  auto o = test_options();
  o.api_addr = "[::1]:0";
  o.allowed_ips = "::1";
  log::LogCapture capture;
  auto s = start(o);
  std::string url = "http://[::1]:" + std::to_string(s.port) + "/health";
  // The -g option stops curl from reading the brackets of the IPv6 address as a pattern, and the
  // quotes keep them from the shell.
  EXPECT_EQ(run_command("curl -sg -o /dev/null -w '%{http_code}' '" + url + "'"), "200");

  auto denied = test_options();
  denied.api_addr = "[::1]:0";
  denied.allowed_ips = "::2";
  auto s2 = start(denied);
  url = "http://[::1]:" + std::to_string(s2.port) + "/health";
  EXPECT_EQ(run_command("curl -sg -o /dev/null -w '%{http_code}' '" + url + "'"), "403");
  auto events = capture.find("HTTP access denied: IP not in allowlist");
  // The capture covers both servers, so a count of one also proves that the admitted request
  // logged no denial.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].field("peer").starts_with("[::1]:"));
  EXPECT_EQ(events[0].field("path"), "/health");
}

TEST(ServerTest, AddressInUseFailsStart) {
  auto s = start(test_options());
  auto o = test_options();
  // The first server still holds this port until the test ends. Making the state does not touch
  // the address, so the failure comes from HttpServer::start, as an I/O error.
  o.api_addr = "127.0.0.1:" + std::to_string(s.port);
  auto state = make_app_state(o, nullptr, 0);
  auto second = HttpServer::start(*state, {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace halvex::server
