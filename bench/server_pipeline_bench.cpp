// Server pipeline costs: route matching, response compression, a body's share of the
// queued-body budget and a loopback round trip.
//
//   build/<dir>/bench/server_pipeline_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "server/compression.hpp"
#include "server/queued_bodies.hpp"
#include "server/server.hpp"

namespace {

using namespace halvex::server;

void BM_RouteMatch(benchmark::State& state) {
  Router r = api_router();
  const char* paths[] = {"/collections/books/documents/search", "/health",
                         "/collections/books/documents/abc123", "/synonym_sets/s/items/i",
                         "/no/such/path"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = r.match("GET", paths[i++ % 5]);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RouteMatch);

std::string sample_json(std::size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    s += "{\"id\":\"" + std::to_string(i) + "\",\"title\":\"A title number " + std::to_string(i) +
         "\",\"price\":" + std::to_string(i * 3 % 997) + "},";
  }
  s.back() = ']';
  return s;
}

void BM_Compress(benchmark::State& state) {
  std::string body = sample_json(static_cast<std::size_t>(state.range(1)));
  Request req;
  req.headers.set("accept-encoding", state.range(0) == 0 ? "gzip" : "zstd");
  for (auto _ : state) {
    Response r = Response::json(body);
    compress_response(req, r);
    benchmark::DoNotOptimize(r.body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(state.range(0) == 0 ? "gzip" : "zstd");
}
BENCHMARK(BM_Compress)->Args({0, 2048})->Args({1, 2048})->Args({0, 65536})->Args({1, 65536});

// What a request with a body pays for its share of the queued-body budget: the share opened,
// its bytes held and given back (a multi-search's path), on 1 to 8 threads at once.
void BM_QueuedBodyShare(benchmark::State& state) {
  static QueuedBodies budget(std::uint64_t{128} << 20, std::uint64_t{512} << 20);
  for (auto _ : state) {
    auto hold = budget.open_request();
    benchmark::DoNotOptimize(hold->hold(300));
  }
}
BENCHMARK(BM_QueuedBodyShare)->ThreadRange(1, 8)->UseRealTime();

// Sequential keep-alive requests on one loopback connection: GET /health end to end.
void BM_LoopbackHealth(benchmark::State& state) {
  ServerOptions o;
  o.api_addr = "127.0.0.1:0";
  o.studio_enabled = false;
  o.worker_threads = 2;
  auto app = make_app_state(o, nullptr, 0);
  auto server = HttpServer::start(*app, {});
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*server)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    while (got.find("{\"ok\":true}") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}
BENCHMARK(BM_LoopbackHealth)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
