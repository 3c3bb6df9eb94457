// Socket address syntax: parsing and display.
#include "config/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "config/value_syntax.hpp"

namespace halvex::config {
namespace {

// parse_unsigned would accept a leading '+', so it is turned away here first: no octet, port or
// scope may carry a sign.
std::optional<std::uint64_t> parse_plain_digits(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parse_unsigned(text, max);
}

bool parse_ipv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // The first three parts must be followed by a dot and the last must not contain one, so
    // "1.2.3" fails at i = 2 and "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    const auto part = text.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    const auto value = parse_plain_digits(part, 255);
    if (!value) return false;
    out[i] = static_cast<std::uint8_t>(*value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress addr;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    // The scope is cut off so that inet_pton gets the bare address: "[fe80::1%2]:80" gives
    // scope_id 2 and host "fe80::1". An interface name after '%' fails, because only digits pass.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      const auto scope = parse_plain_digits(host.substr(pct + 1), UINT32_MAX);
      if (!scope) return std::nullopt;
      addr.scope_id = static_cast<std::uint32_t>(*scope);
      host = host.substr(0, pct);
    }
    if (host.empty() || host.size() > 45) return std::nullopt;
    // inet_pton needs a terminated string and a string_view does not promise one, hence the copy.
    // The 45-byte limit above leaves room for the NUL.
    char buf[46];
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    if (inet_pton(AF_INET6, buf, addr.bytes.data()) != 1) return std::nullopt;
    addr.family = SocketAddress::Family::V6;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), addr.bytes.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_plain_digits(port_text, 65535);
  // The length limit bounds leading zeros, which the range check alone lets through: "00080" is
  // port 80, "000080" is rejected.
  if (!port || port_text.size() > 5) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*port);
  return addr;
}

std::string SocketAddress::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  // Zero means no scope, so an address parsed with "%0" prints without it.
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out;
}

std::string SocketAddress::to_string() const {
  if (family == Family::V4) return ip_string() + ":" + std::to_string(port);
  return "[" + ip_string() + "]:" + std::to_string(port);
}

}  // namespace halvex::config
