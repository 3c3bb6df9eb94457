// The TCP accept loop of the ingest protocol and the connection that serves one client:
// admission by allow-list and connection slots, then frames read and answered one by one.
// Each admitted connection runs on a thread of its own (at most `max_connections`), with the
// read and write deadlines kept by socket time-outs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/socket_address.hpp"
#include "ingest/session.hpp"

namespace halvex::ingest {

// An ingest allow-list entry: one plain IPv4 or IPv6 address.
struct AllowedPeer {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; v4 uses the first 4
  bool operator==(const AllowedPeer&) const = default;
};

// Parses `ingest_allow`: every entry must be a plain IP address (no port, no prefix length).
// The first entry that is not fails with "Invalid ingest_allow entry `{}`: ...". An empty list
// admits loopback peers only.
Result<std::vector<AllowedPeer>> parse_ingest_allow(const std::vector<std::string>& entries);

// Whether a peer (v4: 4 bytes, v6: 16 bytes) may connect: an entry of its family equals it,
// or, with an empty list, it is a loopback address (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104).
bool ingest_peer_allowed(const std::vector<AllowedPeer>& allow, bool v6, const std::uint8_t* bytes);

struct IngestTimeouts {
  std::chrono::milliseconds idle{300'000};
  std::chrono::milliseconds session{3'600'000};
  std::chrono::milliseconds write{30'000};
};

class IngestListener {
 public:
  // Binds and listens (SO_REUSEADDR, backlog 128). Error: the bind's system error text.
  static Result<std::unique_ptr<IngestListener>> bind(const config::SocketAddress& address,
                                                      std::vector<AllowedPeer> allow,
                                                      std::size_t max_connections,
                                                      IngestContext context,
                                                      IngestTimeouts timeouts = {});
  ~IngestListener();
  IngestListener(const IngestListener&) = delete;
  IngestListener& operator=(const IngestListener&) = delete;

  // Logs "TCP ingest listening on {}" and accepts until `stop` is requested; then logs "TCP ingest
  // server shutting down" and returns. Connections already admitted run on until they end.
  void run(std::stop_token stop);

  std::uint16_t port() const { return port_; }

 private:
  IngestListener() = default;
  struct Shared;

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string address_text_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvex::ingest
