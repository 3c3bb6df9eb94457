// Small text helpers shared by the request parsers of the search: white-space trimming and
// strict number reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::search::detail {

// `s` without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view s);

// A decimal floating-point number, the whole text: optional sign, digits with an optional
// point, optional exponent, or the words inf, infinity and nan (any case). Out-of-range
// magnitudes give the infinities or zero. Nothing else (no blanks, no hex).
std::optional<double> parse_decimal_f64(std::string_view s);

// A decimal signed 64-bit integer, the whole text: optional '+' or '-', then at least one
// digit; nullopt on overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s);

// The shortest decimal text that reads back as `v`, never in exponent form: 2.0 gives "2",
// 1.5 gives "1.5"; NaN gives "NaN", the infinities "inf" and "-inf".
std::string format_shortest_f64(double v);

}  // namespace halvex::search::detail
