// The floor for the HTTP benchmark: a Beast HTTP/1.1 server with no layers at all, built the
// way halvex's listener is (one io_context run by one thread per core, a strand and a
// coroutine per connection, keep-alive), answering every request with {"ok":true}.
//
//   http_bare_beast <port> [threads]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Answers HTTP requests on a loopback port with a fixed JSON body. main opens the listener, starts
// accept_loop and runs one io_context on a pool of threads. accept_loop creates a strand per
// connection and spawns serve on it, which reads and answers requests in turn until an error
// occurs or the connection is not to be kept alive. Errors arrive through ec, so a peer that
// closes ends the loop without an exception.
asio::awaitable<void> serve(tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes of the next request, which the
  // following pass must find here.
  boost::beast::flat_buffer buffer;
  error_code ec;
  for (;;) {
    http::request<http::string_body> req;
    co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.body() = "{\"ok\":true}";
    // Sets Content-Length from the body, so it must come after the body is assigned. A keep-alive
    // client needs the length to know where the response ends.
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor) {
  for (;;) {
    // The socket is created on the strand that also runs serve, so the handlers of one connection
    // do not run at the same time on two threads.
    auto strand = asio::make_strand(io);
    tcp::socket socket(strand);
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Aborted means the accept was cancelled, which ends the loop; after other errors it tries the
    // next connection.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  // A missing, zero or non-numeric count arrives here as 0. hardware_concurrency may itself return
  // 0, hence the minimum of one.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  // Must come before bind to have an effect; it lets a restarted server take the port while old
  // connections are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(1024);
  asio::co_spawn(io, accept_loop(io, acceptor), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the context makes run return in all threads, which lets main get through its joins.
  signals.async_wait([&](error_code, int) { io.stop(); });

  std::fprintf(stdout, "bare beast listening on 127.0.0.1:%u with %u threads\n", port, threads);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread is a worker too: with 4 threads, three are spawned and
  // main runs the fourth.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
