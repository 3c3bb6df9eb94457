// The ingest accept loop and connections over POSIX sockets.
#include "ingest/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "ingest/frame_reader.hpp"
#include "observability/metrics.hpp"
#include "services/import_memory.hpp"

namespace halvex::ingest {

namespace {

// Accepts TCP clients and serves each admitted one on a detached thread. Control runs from bind,
// which opens the socket and fills Shared, to run, which checks each peer against the allow-list,
// takes a connection slot and starts the thread. That thread loops in serve_connection: read_frame
// collects one frame under a deadline, handle_payload turns it into an answer, and write_all sends
// the answer before the next frame is read. The threads share one Shared through a shared_ptr, so
// they can outlive the listener. Each path that gives up a connection must close its descriptor
// and return its slot if it took one.
constexpr std::string_view kServerTarget = "halvex::ingest::server";

std::string errno_text(int err) { return std::strerror(err); }

// How one connection ended, for the events.
enum class End { Disconnected, IdleTimeout, SessionTimeout, WriteTimeout, Failed };

// What serve_connection hands back to its thread, which picks the closing log event from it.
struct Outcome {
  End end;
  // Filled only with End::Failed; the other ends log without a text.
  std::string error;
};

// Sets the socket's receive or send time-out to what is left until `deadline` (at least 1 ms).
bool set_timeout(int fd, int option, std::chrono::steady_clock::time_point deadline) {
  // Recomputed before each socket call, so the deadline bounds the whole transfer: a peer that
  // trickles single bytes cannot push it back.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // False means the time is up. A failing setsockopt below gives false too, and the callers treat
  // both as a time-out.
  if (left.count() <= 0) return false;
  timeval tv{};
  // Whole seconds and the remaining microseconds go apart: 2,500,000 µs left become tv_sec 2 and
  // tv_usec 500,000.
  tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  // Raises a tiny remainder, say 400 µs, to 1 ms. A timeval of zero would mean no time-out at all
  // to the socket, so the value must stay clear of it.
  if (tv.tv_sec == 0 && tv.tv_usec < 1000) tv.tv_usec = 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Ok covers two cases, a complete frame and a frame the reader itself has refused, so the caller
// has to ask reader.refused() before taking the payload.
enum class ReadResult { Ok, Eof, Timeout, Error, Refused };

// A frame's first MiB is its connection's own; past it, what the reader has reserved for the
// frame counts in the memory admitted to imports (services/import_memory), with the imports in
// progress and the other connections' frames: frames of up to 1 GiB on every ingest connection
// together are held to what the machine has, not to the connections times a GiB.
constexpr std::size_t kOwnFrameBytes = 1u << 20;

// Reads the next frame into `reader` before `deadline`. The reader's buffer grows with the
// bytes received, so a declared length costs nothing until its bytes come; its growth past
// kOwnFrameBytes is admitted through `share` (Refused, with the admission's text in
// `refused`, when there is no room for it).
ReadResult read_frame(int fd, FrameReader& reader, std::chrono::steady_clock::time_point deadline,
                      services::ImportMemoryShare& share, std::string& refused, int& err) {
  constexpr std::size_t kStep = 256 * 1024;
  // Tested before the first recv: when the reader already holds a whole frame, it is returned
  // without touching the socket.
  while (!reader.has_frame() && !reader.refused()) {
    if (!set_timeout(fd, SO_RCVTIMEO, deadline)) return ReadResult::Timeout;
    const auto room = reader.prepare(kStep);
    const ssize_t r = ::recv(fd, room.data(), room.size(), 0);
    if (r > 0) {
      reader.commit(static_cast<std::size_t>(r));
      // Admission is asked for only when the capacity is past the free first MiB and above what
      // the share already holds, so further bytes into an unchanged buffer cost no new request.
      if (reader.capacity() > kOwnFrameBytes && reader.capacity() > share.bytes()) {
        if (auto no = share.grow_to(reader.capacity(), 1)) {
          // The admission's text travels out to serve_connection, which sends it to the client and
          // logs it.
          refused = std::move(*no);
          return ReadResult::Refused;
        }
      }
      continue;
    }
    reader.commit(0);
    // An orderly close by the client, which counts as Eof even when part of a frame had arrived.
    if (r == 0) return ReadResult::Eof;
    // A signal only interrupts the wait; the loop goes round and sets the time-out again from the
    // same deadline.
    if (errno == EINTR) continue;
    // With SO_RCVTIMEO set on a blocking socket, an expired wait is reported as EAGAIN or
    // EWOULDBLOCK.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Timeout;
    err = errno;
    return ReadResult::Error;
  }
  return ReadResult::Ok;
}

enum class WriteResult { Ok, Timeout, Error };

// Sends all of `bytes`, however many calls that takes, before `deadline`. `err` is set only when
// the result is Error.
WriteResult write_all(int fd, const std::vector<std::uint8_t>& bytes,
                      std::chrono::steady_clock::time_point deadline, int& err) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!set_timeout(fd, SO_SNDTIMEO, deadline)) return WriteResult::Timeout;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE; without it SIGPIPE would by
    // default end the whole process.
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      // The kernel may take only part of the buffer; the next round continues from `sent`.
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteResult::Timeout;
    // A return of 0 sets no errno, so EPIPE stands in for whatever stale value errno holds.
    err = r == 0 ? EPIPE : errno;
    return WriteResult::Error;
  }
  return WriteResult::Ok;
}

// After a last answer sent while the client's bytes still come: the sending side is closed and
// what comes is read and dropped (64 KiB at a time) until the client closes, 64 MiB or 10 s,
// since closing over unread bytes resets the connection, and the reset can take the answer
// with it.
void drop_until_closed(int fd) {
  constexpr std::size_t kMostBytes = 64u << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // When the sending side cannot be closed, the connection is no longer usable and there is
  // nothing to wait for.
  if (::shutdown(fd, SHUT_WR) != 0) return;
  std::vector<std::uint8_t> scratch(64 * 1024);
  std::size_t dropped = 0;
  // Both limits hold for the whole drain, not for each read, so a client that keeps sending cannot
  // hold the thread and its slot beyond them.
  while (dropped < kMostBytes && set_timeout(fd, SO_RCVTIMEO, deadline)) {
    const ssize_t r = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (r > 0) {
      dropped += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      return;
    }
  }
}

// Serves frames strictly one after another until the connection ends; the caller closes `fd` and
// ends the session. Error answers from handle_payload do not end the loop, so a client can go on
// after a malformed message.
Outcome serve_connection(int fd, IngestSession& session, IngestContext& ctx,
                         const IngestTimeouts& timeouts) {
  // One reader for the whole connection, kept across rounds so that bytes received beyond one
  // frame are there for the next.
  FrameReader reader;
  for (;;) {
    // A new deadline for each frame, chosen by the session's state at that moment: by default 5
    // minutes without a session, 1 hour once StartIngest has opened one. It covers both the wait
    // for the frame and its arrival.
    const auto deadline =
        std::chrono::steady_clock::now() + (session.active ? timeouts.session : timeouts.idle);
    int err = 0;
    services::ImportMemoryShare frame_share;  // the frame's, until its answer is sent
    std::string no_room;
    switch (read_frame(fd, reader, deadline, frame_share, no_room, err)) {
      case ReadResult::Ok:
        break;
      case ReadResult::Eof:
        return {End::Disconnected, {}};
      case ReadResult::Timeout:
        return {session.active ? End::SessionTimeout : End::IdleTimeout, {}};
      case ReadResult::Error:
        return {End::Failed, errno_text(err)};
      case ReadResult::Refused: {
        // The rest of the frame is not kept: its answer is the last, and the connection closes
        // once the client has had it.
        reader = FrameReader();
        const auto bytes =
            frame(ServerMessage{ErrorMessage{IngestErrorCode::LimitExceeded, no_room}}.encode());
        // The write deadline starts here, when the answer is ready, so time spent reading does not
        // shorten it.
        if (write_all(fd, bytes, std::chrono::steady_clock::now() + timeouts.write, err) ==
            WriteResult::Ok) {
          drop_until_closed(fd);
        }
        return {End::Failed, no_room};
      }
    }
    // read_frame returns Ok for a frame the reader refused as well. Such a connection ends without
    // an answer, and only the log gets the text.
    if (const auto& refused = reader.refused()) return {End::Failed, *refused};
    std::vector<std::uint8_t> payload = reader.take();
    // Runs on this thread and may take long, as a commit waits for its build. No deadline runs
    // meanwhile; the write's is set only afterwards.
    ServerMessage answer = handle_payload(session, payload, ctx);
    payload = {};
    const auto bytes = frame(answer.encode());
    switch (write_all(fd, bytes, std::chrono::steady_clock::now() + timeouts.write, err)) {
      case WriteResult::Ok:
        break;
      case WriteResult::Timeout:
        return {End::WriteTimeout, {}};
      case WriteResult::Error:
        return {End::Failed, errno_text(err)};
    }
  }
}

bool is_loopback(bool v6, const std::uint8_t* b) {
  if (!v6) return b[0] == 127;
  static constexpr std::uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoop6, 16) == 0) return true;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

std::string peer_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

}  // namespace

// State used by the accept loop and the connection threads together. Bind fills it before run
// starts; afterwards the loop and the threads change only the atomics here, while each thread
// works on its own copy of `context`.
struct IngestListener::Shared {
  IngestContext context;
  IngestTimeouts timeouts;
  std::vector<AllowedPeer> allow;
  std::size_t max_connections = 64;
  // Slots in use. Raised by the accept loop before a thread starts, lowered by that thread at its
  // end, or by the loop when the thread could not start.
  std::atomic<std::size_t> live{0};
  // Numbers admitted connections from 1, to tie together their log events.
  std::atomic<std::uint64_t> next_id{1};
};

Result<std::vector<AllowedPeer>> parse_ingest_allow(const std::vector<std::string>& entries) {
  std::vector<AllowedPeer> out;
  for (const std::string& entry : entries) {
    // Fresh for each entry, so an IPv4 entry keeps zeros in its last 12 bytes and the defaulted ==
    // compares equal addresses as equal.
    AllowedPeer p;
    if (::inet_pton(AF_INET, entry.c_str(), p.bytes.data()) == 1) {
      p.v6 = false;
    } else if (::inet_pton(AF_INET6, entry.c_str(), p.bytes.data()) == 1) {
      p.v6 = true;
    } else {
      return fail(ErrorKind::InvalidData,
                  fmt::format("Invalid ingest_allow entry `{}`: expected a plain IPv4 or IPv6 "
                              "address (no port, no prefix length)",
                              entry));
    }
    out.push_back(p);
  }
  return out;
}

bool ingest_peer_allowed(const std::vector<AllowedPeer>& allow, bool v6,
                         const std::uint8_t* bytes) {
  // Empty means loopback only, not everyone. Once there is any entry, loopback peers need an entry
  // of their own.
  if (allow.empty()) return is_loopback(v6, bytes);
  for (const AllowedPeer& p : allow) {
    if (p.v6 == v6 && std::memcmp(p.bytes.data(), bytes, v6 ? 16 : 4) == 0) return true;
  }
  return false;
}

Result<std::unique_ptr<IngestListener>> IngestListener::bind(const config::SocketAddress& address,
                                                             std::vector<AllowedPeer> allow,
                                                             std::size_t max_connections,
                                                             IngestContext context,
                                                             IngestTimeouts timeouts) {
  const bool v6 = address.family == config::SocketAddress::Family::V6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every error names the address, as the HTTP listener's do.
  const auto io_error = [&](std::string_view what, int err) {
    return fail(ErrorKind::Io,
                fmt::format("{} {}: {}", what, address.to_string(), errno_text(err)));
  };
  if (fd < 0) return io_error("cannot open socket for", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address.port);
    a->sin6_scope_id = address.scope_id;
    std::memcpy(&a->sin6_addr, address.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(address.port);
    std::memcpy(&a->sin_addr, address.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return io_error("cannot bind", err);
  }
  if (::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error("cannot listen on", err);
  }
  // Asks the kernel for the address actually bound, since port 0 lets it choose a free one.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  // The constructor is private, so make_unique cannot reach it. Once fd_ is set, the destructor
  // closes the socket; the failure paths above close it by hand.
  auto listener = std::unique_ptr<IngestListener>(new IngestListener());
  listener->fd_ = fd;
  listener->port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The port bound, which differs from the one asked for when that was 0.
  config::SocketAddress bound_address = address;
  bound_address.port = listener->port_;
  listener->address_text_ = bound_address.to_string();
  listener->shared_ = std::make_shared<Shared>();
  listener->shared_->context = std::move(context);
  listener->shared_->timeouts = timeouts;
  listener->shared_->allow = std::move(allow);
  // Zero selects the default of 64 rather than refusing everyone.
  listener->shared_->max_connections = max_connections == 0 ? 64 : max_connections;
  return listener;
}

// Closes the listening socket only; connection threads own their descriptors and keep Shared
// alive. As run polls fd_, it must have returned before the listener is destroyed.
IngestListener::~IngestListener() {
  if (fd_ >= 0) ::close(fd_);
}

void IngestListener::run(std::stop_token stop) {
  log::info(kServerTarget, fmt::format("TCP ingest listening on {}", address_text_));
  const auto shared = shared_;
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // A short poll keeps the shutdown check prompt without a wake-up channel.
    const int ready = ::poll(&p, 1, 100);
    // Zero is the 100 ms passing without a client, negative a failed or interrupted poll; both
    // lead back to the stop check.
    if (ready <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      log::error(kServerTarget, "TCP accept failed", {{"error", errno_text(errno)}});
      // With an error that lasts, such as no descriptors left, the client stays queued and poll
      // returns at once; the pause keeps the loop from spinning and flooding the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // TCP_NODELAY sends small answers at once; a framed Ack is only 21 bytes.
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = peer_text(ss);
    const bool v6 = ss.ss_family == AF_INET6;
    const auto* bytes =
        v6 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
           : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    // Checked before a slot is taken, so refused peers never use up connections.
    if (!ingest_peer_allowed(shared->allow, v6, bytes)) {
      log::warn(kServerTarget, "Rejected connection: IP not in allowlist", {{"peer", peer}});
      ::close(conn);
      continue;
    }
    // Take a slot without waiting.
    std::size_t live = shared->live.load();
    bool admitted = false;
    while (live < shared->max_connections) {
      // A failed exchange reloads `live`, and the loop tests the limit again, so a slot freed
      // meanwhile can still be taken and the count never passes the maximum.
      if (shared->live.compare_exchange_weak(live, live + 1)) {
        admitted = true;
        break;
      }
    }
    if (!admitted) {
      log::warn(kServerTarget, "Rejected connection: max concurrent connections reached",
                {{"peer", peer}, {"max_connections", std::uint64_t{shared->max_connections}}});
      ::close(conn);
      continue;
    }
    const std::uint64_t conn_id = shared->next_id.fetch_add(1);
    observability::Metrics* metrics = shared->context.state->metrics.get();
    if (metrics) metrics->tcp_connections.inc();
    log::debug(kServerTarget, "Accepted ingest connection", {{"peer", peer}, {"conn_id", conn_id}});
    try {
      // Captures by value, since the loop's variables are gone while the detached thread still
      // runs; `shared` keeps the context and counters alive.
      std::thread([shared, conn, peer, conn_id] {
        observability::Metrics* m = shared->context.state->metrics.get();
        if (m) m->ingest_active_sessions.inc();
        IngestContext ctx = shared->context;
        IngestSession session;
        // A failure while serving one connection closes that connection only.
        Outcome outcome{End::Failed, {}};
        try {
          outcome = serve_connection(conn, session, ctx, shared->timeouts);
        } catch (const std::exception& e) {
          outcome = {End::Failed, e.what()};  // logged below as "Connection closed"
        }
        ::close(conn);
        // Drops documents that were never committed, after any kind of end. It belongs on this
        // thread, which decoded them, because the memory handed back is that of the thread's own
        // arena.
        end_session(session, ctx);
        if (m) m->ingest_active_sessions.dec();
        // Given back only after the session's documents are gone, so a new connection does not
        // take the slot while they still hold memory.
        shared->live.fetch_sub(1);
        switch (outcome.end) {
          case End::Disconnected:
            log::debug(kServerTarget, "Client disconnected", {{"peer", peer}});
            break;
          case End::IdleTimeout:
            log::debug(kServerTarget, "Idle timeout, dropping connection", {{"peer", peer}});
            break;
          case End::SessionTimeout:
            log::warn(kServerTarget, "Active session timeout (1h no data), dropping connection",
                      {{"peer", peer}});
            break;
          case End::WriteTimeout:
            log::warn(kServerTarget, "Write timeout (30s), dropping slow client", {{"peer", peer}});
            break;
          case End::Failed:
            log::debug(kServerTarget, "Connection closed",
                       {{"peer", peer}, {"conn_id", conn_id}, {"error", outcome.error}});
            break;
        }
      }).detach();
    } catch (const std::system_error& e) {
      // Reached when the thread could not be started: its body never ran, so the slot and the
      // socket are given back here.
      shared->live.fetch_sub(1);
      ::close(conn);
      log::error(kServerTarget, "TCP accept failed", {{"error", e.what()}});
    }
  }
  log::info(kServerTarget, "TCP ingest server shutting down");
}

}  // namespace halvex::ingest
