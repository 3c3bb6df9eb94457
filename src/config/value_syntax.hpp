// Value syntax shared by the command line, the environment and the configuration file:
// strict unsigned numbers, comma-separated lists, UTF-8 checks and secret redaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::config {

// Decimal digits with an optional leading '+', nothing else (no sign, blanks or separators);
// nullopt when malformed or above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// Splits valid UTF-8 at every ',' and trims Unicode white space at both ends of each piece;
// empty pieces are kept, so "" gives one empty entry and "a,,b" three.
std::vector<std::string> split_list(std::string_view text);

// Joins entries with ',' between them.
std::string join_list(const std::vector<std::string>& entries);

bool is_valid_utf8(std::string_view text);

// At most the first 4 characters of a secret followed by "…"; a secret of 8 characters or
// fewer shows none of them. Empty stays empty.
std::string redact_secret(std::string_view secret);

// a * b, or UINT64_MAX when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace halvex::config
