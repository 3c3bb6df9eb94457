// Message pieces of the record reader: paths, found values, name lists.
#include <fmt/format.h>

#include <charconv>

#include "common/record_reader.hpp"

namespace halvex::common {

// Joins the segments into one readable path: key "a", index 2, key "b" gives "a[2].b". The dot
// goes before a key that is not first, never before an index, so a path that opens with an index
// starts with "[". An empty path gives an empty string.
std::string format_json_path(std::span<const JsonPathSegment> path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const JsonPathSegment& s = path[i];
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      if (i > 0) out += '.';
      out.append(s.key);
    }
  }
  return out;
}

// The wording depends on the count: `none` for an empty list, "`a` or `b`" for two names, "one of
// `a`, `b`, `c`" from three on.
std::string format_expected_names(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
  return out;
}

// Only quotes and backslashes are escaped; control characters go into the message as they are.
std::string describe_json_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string describe_json_double(double d) {
  // Shortest round-trip digits, always in plain decimal notation, with ".0"
  // for integral values.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  std::size_t p = 0;
  if (sci[0] == '-') {
    out += '-';
    p = 1;
  }
  std::string digits;
  std::size_t e_pos = sci.find('e');
  // The text already holds its sign, so `out` is dropped here.
  if (e_pos == std::string_view::npos) return std::string(sci);  // nan / inf
  for (std::size_t i = p; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so "e+05" is read from the 0 and "e-05" from
  // the minus.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return out + "0.0";
  // 1.5e-03 has exponent -3: two zeros follow the point, giving "0.0015".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    // 1.5e+03 has digits "15" and needs four integer digits, so two zeros are added: "1500.0".
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
    out += ".0";
  } else {
    // 1.2345e+02 splits after three digits: "123.45".
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

Error unknown_variant_error(std::string_view variant, std::span<const std::string_view> expected) {
  return Error{
      ErrorKind::InvalidData,
      fmt::format("unknown variant `{}`, expected {}", variant, format_expected_names(expected)),
      0};
}

Error json_invalid_type_error(std::string_view found, std::string_view expected) {
  return Error{ErrorKind::InvalidData,
               fmt::format("invalid type: {}, expected {}", found, expected), 0};
}

Error json_error_from_string(std::string message) {
  return Error{ErrorKind::InvalidData, std::move(message), 0};
}

}  // namespace halvex::common
