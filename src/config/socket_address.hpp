// SocketAddress: an IP address and port as the configuration names a listen address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::config {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; a V4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // V6 only

  // "0.0.0.0:8108", "[::1]:8108", "[fe80::1%2]:80".
  std::string to_string() const;
  // The address alone, without brackets or port.
  std::string ip_string() const;

  bool operator==(const SocketAddress&) const = default;
};

// An IPv4 address and port ("127.0.0.1:8108"), or an IPv6 address in square brackets with an
// optional numeric scope and a port ("[::1]:8108"). No host names, no white space; IPv4 octets
// have no leading zeros. nullopt when the text is anything else.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace halvex::config
