// A request learns that its client has gone while its handler's work waits: the connection
// marks it, so work queued for it can be dropped (HTTP/1.1 over real sockets).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.hpp"
#include "test_client.hpp"

namespace halvex::server {
namespace {

using namespace std::chrono_literals;

struct Held {
  std::shared_ptr<PendingResponse> pending;
  std::shared_ptr<std::atomic<bool>> gone;
};

// Waits (bounded only to stop a broken run) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(ClientGoneTest, ClosingTheConnectionMarksTheWaitingRequestAndAnAnswerDoesNot) {
  ServerOptions o;
  o.api_addr = "127.0.0.1:0";
  o.worker_threads = 1;
  o.studio_enabled = false;
  ServerRoutes routes;
  std::mutex mu;
  std::vector<Held> held;
  routes.api.set_handler("GET", "/aliases", [&](AppState&, Request& request) {
    auto pending = std::make_shared<PendingResponse>();
    {
      std::lock_guard lock(mu);
      held.push_back({pending, request.gone});
    }
    Response r;
    r.pending = std::move(pending);
    return r;
  });
  auto state = make_app_state(std::move(o), nullptr, 0);
  ASSERT_TRUE(state) << state.error().message;
  auto server = HttpServer::start(*state, std::move(routes));
  ASSERT_TRUE(server) << server.error().message;
  const std::uint16_t port = (*server)->port();
  auto count = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };

  // A client that leaves while its request waits.
  const int fd = testing::connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /aliases HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  std::shared_ptr<std::atomic<bool>> first;
  {
    std::lock_guard lock(mu);
    first = held[0].gone;
  }
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->load());
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return first->load(); }));

  // A client that stays gets its answer, and its request is never marked.
  std::thread client([&] {
    const auto r = testing::request(port, "GET", "/aliases");
    EXPECT_EQ(r.status, 200);
  });
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  std::shared_ptr<std::atomic<bool>> second;
  {
    std::lock_guard lock(mu);
    second = held[1].gone;
    held[1].pending->complete(Response::json("{}"));
    held[0].pending->complete(Response::json("{}"));  // to a client gone: dropped
  }
  client.join();
  EXPECT_FALSE(second->load());
}

}  // namespace
}  // namespace halvex::server
