// QueryParams: form-encoded query parameters.
#include "server/routes/collections_query.hpp"

#include <fmt/format.h>

#include "server/extract.hpp"

namespace halvex::server {
namespace {

// Parses a query string once, in the constructor, into decoded pairs that keep their order and
// their duplicates. The readers then scan those pairs by name, and the boolean and number readers
// build on the text reader, so they share its refusal of duplicates. An error is a finished
// answer, an empty optional means the parameter is absent, and a parameter that is present but
// empty counts as given.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() &&
               hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. An incomplete or non-hex escape such as "50%" or
      // "%zz" is kept as it stands.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryParams::QueryParams(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the empty-pair check, so "a=1&&b=2" cannot loop forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits before decoding, so an escaped "&" or "=" stays part of its text. Only the first "="
    // counts: "a=b=c" gives "a" and "b=c".
    const std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    pairs_.emplace_back(form_decode(key), form_decode(value));
  }
}

std::expected<std::optional<std::string>, Response> QueryParams::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != name) continue;
    // The scan goes on after a match to find this case; even two equal values are refused.
    if (found) return std::unexpected(query_refusal(fmt::format("duplicate field `{}`", name)));
    found = v;
  }
  return found;
}

std::expected<std::optional<bool>, Response> QueryParams::boolean(std::string_view name) const {
  auto t = text(name);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<bool>{};
  if (**t == "true") return std::optional<bool>{true};
  if (**t == "false") return std::optional<bool>{false};
  return std::unexpected(query_refusal("provided string was not `true` or `false`"));
}

std::expected<std::optional<std::uint64_t>, Response> QueryParams::u64(
    std::string_view name) const {
  auto t = text(name);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<std::uint64_t>{};
  const std::string& s = **t;
  if (s.empty()) return std::unexpected(query_refusal("cannot parse integer from empty string"));
  std::uint64_t v = 0;
  // A plus sign gets here only as "%2B", since a bare one was decoded to a space, which is refused
  // as a digit.
  std::size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::unexpected(query_refusal("invalid digit found in string"));
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::unexpected(query_refusal("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `v` never wraps: after 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) {
      return std::unexpected(query_refusal("number too large to fit in target type"));
    }
    v = v * 10 + d;
  }
  return std::optional<std::uint64_t>{v};
}

}  // namespace halvex::server
