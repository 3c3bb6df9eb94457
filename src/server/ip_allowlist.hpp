// The HTTP IP allow-list: address and CIDR parsing and matching.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

// One allow-list entry: the address as written (bits after the prefix kept) and its prefix.
struct IpRange {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4
  std::uint8_t prefix = 32;

  bool operator==(const IpRange&) const = default;
};

// Standard text forms only: IPv4 as four decimal numbers 0..255 without leading zeros; IPv6
// with optional "::" and an optional dotted IPv4 tail; no zone index, no brackets.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

// Parses `allowed_ips` ("10.0.0.0/8, 192.168.1.7"). The empty text gives the empty list
// (admit everyone); the first bad piece fails with BadRequest and the parse message, e.g.
// "prefix /33 too large for 10.0.0.0/33 (max /32)".
Result<std::vector<IpRange>> parse_allowed_ips(std::string_view setting);

// True when the list is empty or an entry of the peer's own family covers it.
bool ip_allowed(const std::vector<IpRange>& list, const PeerAddress& peer);

}  // namespace halvex::server
