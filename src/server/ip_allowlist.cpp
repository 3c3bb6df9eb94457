// IP address and CIDR parsing for the allow-list, and prefix matching.
#include "server/ip_allowlist.hpp"

#include <fmt/format.h>

namespace halvex::server {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for a non-digit, so callers use `>= 0` as the digit test as well as reading the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned 8-bit decimal with optional '+', reporting the usual integer-parser messages.
Result<std::uint8_t> parse_prefix(std::string_view s) {
  // The failure's message ends up inside the text parse_allowed_ips returns, after "invalid prefix
  // in '...'".
  if (s.empty()) return fail(ErrorKind::BadRequest, "cannot parse integer from empty string");
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return fail(ErrorKind::BadRequest, "invalid digit found in string");
  }
  unsigned value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(ErrorKind::BadRequest, "invalid digit found in string");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The flag holds the verdict while `value` is pinned at 256, so a long digit run can't wrap
    // round. A bad digit later in the text still wins: "300" is too large, but "300x" is an
    // invalid digit.
    if (value > 255) {
      overflow = true;
      value = 256;  // keep scanning for bad digits; stay bounded
    }
  }
  if (overflow) return fail(ErrorKind::BadRequest, "number too large to fit in target type");
  return static_cast<std::uint8_t>(value);
}

// For IPv4 only the first 4 bytes are filled and the rest stay zero, the same layout as IpRange
// and PeerAddress.
struct Address {
  bool v6;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> parse_address(std::string_view s) {
  if (auto v4 = parse_ipv4(s)) {
    Address a{false};
    std::copy(v4->begin(), v4->end(), a.bytes.begin());
    return a;
  }
  if (auto v6 = parse_ipv6(s)) return Address{true, *v6};
  return std::nullopt;
}

// Compares whole bytes first, then the leading bits of the next one. For /12, one full byte is
// compared and then the top 4 bits of the second under mask 0xf0. Bits past the prefix are
// ignored, and /0 matches every address. The prefix must not exceed the address's own width.
bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = prefix % 8;
  // This return also keeps a /128 from reading byte 16, one past the end of the array.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are taken, so `value` stays at or below 999 before the range check.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    // "0" passes, while "01", "256" and an empty part as in "1..2.3" fail.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    if (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  // Groups before and after "::"; a dotted IPv4 tail counts as two groups.
  std::uint16_t head[8], tail[8];
  int nhead = 0, ntail = 0;
  bool compressed = false;
  std::size_t pos = 0;

  // Advances the shared `pos` and appends to `groups`. True means the text ended or `pos` stands
  // on the first colon of "::"; the caller tells the two apart by `pos`.
  auto parse_groups = [&](std::uint16_t* groups, int& n, int limit) -> bool {
    // Parses "g(:g)*" up to `limit` groups, stopping before "::" or at the end.
    while (pos < s.size()) {
      // IPv4 tail: the rest holds a '.' and no ':'.
      std::string_view rest = s.substr(pos);
      if (rest.find('.') != std::string_view::npos && rest.find(':') == std::string_view::npos) {
        if (n + 2 > limit) return false;
        auto v4 = parse_ipv4(rest);
        if (!v4) return false;
        groups[n++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
        groups[n++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
        pos = s.size();
        return true;
      }
      unsigned value = 0;
      std::size_t start = pos;
      while (pos < s.size() && hex_value(s[pos]) >= 0 && pos - start < 4) {
        value = value * 16 + static_cast<unsigned>(hex_value(s[pos]));
        ++pos;
      }
      // The limit is checked before the write below, which keeps the index inside the 8-entry
      // arrays.
      if (pos == start || n >= limit) return false;
      if (pos < s.size() && hex_value(s[pos]) >= 0) return false;
      groups[n++] = static_cast<std::uint16_t>(value);
      if (pos == s.size()) return true;
      if (s[pos] != ':') return false;
      if (pos + 1 < s.size() && s[pos + 1] == ':') return true;  // "::" follows
      ++pos;
      if (pos == s.size()) return false;  // trailing single ':'
    }
    // Reached only for empty text, which then fails the eight-group check.
    return true;
  };

  if (s.substr(0, 2) == "::") {
    compressed = true;
    pos = 2;
  } else {
    if (!parse_groups(head, nhead, 8)) return std::nullopt;
    if (pos < s.size()) {
      if (s.substr(pos, 2) != "::") return std::nullopt;
      compressed = true;
      pos += 2;
    }
  }
  if (compressed) {
    // The limit of 7 in total makes "::" stand for at least one zero group.
    if (pos < s.size() && !parse_groups(tail, ntail, 7 - nhead)) return std::nullopt;
    // A second "::" stops parse_groups early and is refused here.
    if (pos != s.size()) return std::nullopt;
    // Catches eight groups followed by a bare "::", where no tail was parsed.
    if (nhead + ntail > 7) return std::nullopt;
  } else if (nhead != 8) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < nhead; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  // Tail groups are aligned to the end, and the zeros left between head and tail are what "::"
  // stands for. For "::1", `g` is 7, so byte 15 becomes 1.
  for (int i = 0; i < ntail; ++i) {
    int g = 8 - ntail + i;
    out[2 * g] = static_cast<std::uint8_t>(tail[i] >> 8);
    out[2 * g + 1] = static_cast<std::uint8_t>(tail[i]);
  }
  return out;
}

Result<std::vector<IpRange>> parse_allowed_ips(std::string_view setting) {
  std::vector<IpRange> out;
  std::string_view rest = trim(setting);
  if (rest.empty()) return out;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      IpRange range;
      auto slash = piece.find('/');
      if (slash != std::string_view::npos) {
        auto addr = parse_address(trim(piece.substr(0, slash)));
        if (!addr) {
          return fail(ErrorKind::BadRequest,
                      fmt::format("invalid IP in '{}': invalid IP address syntax", piece));
        }
        auto prefix = parse_prefix(trim(piece.substr(slash + 1)));
        if (!prefix) {
          return fail(ErrorKind::BadRequest,
                      fmt::format("invalid prefix in '{}': {}", piece, prefix.error().message));
        }
        // parse_prefix accepts anything up to 255; the limit of the address family is applied
        // here.
        unsigned max = addr->v6 ? 128 : 32;
        if (*prefix > max) {
          return fail(ErrorKind::BadRequest,
                      fmt::format("prefix /{} too large for {} (max /{})", *prefix, piece, max));
        }
        range.v6 = addr->v6;
        range.bytes = addr->bytes;
        range.prefix = *prefix;
      } else {
        auto addr = parse_address(piece);
        if (!addr) {
          return fail(ErrorKind::BadRequest,
                      fmt::format("invalid IP '{}': invalid IP address syntax", piece));
        }
        range.v6 = addr->v6;
        range.bytes = addr->bytes;
        // A bare address covers just itself.
        range.prefix = addr->v6 ? 128 : 32;
      }
      out.push_back(range);
    }
    // Must come before the next line: npos + 1 wraps to 0 and would parse the same piece forever.
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

bool ip_allowed(const std::vector<IpRange>& list, const PeerAddress& peer) {
  if (list.empty()) return true;
  for (const IpRange& r : list) {
    if (r.v6 != peer.v6) continue;
    if (prefix_matches(r.bytes.data(), peer.bytes.data(), r.prefix)) return true;
  }
  return false;
}

}  // namespace halvex::server
