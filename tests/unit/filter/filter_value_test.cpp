// FilterValue typing of literal texts and their printed form.
#include "filter/filter_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "filter/filter_node.hpp"

namespace halvex::filter {
namespace {

// Comparing the describe() form checks type and value together: 5 is an Int, 5.0 a Float and "5" a
// Str.
TEST(FilterValue, FromTextTypesByTextAlone) {
  struct Case {
    const char* text;
    const char* expected;  // describe(): Str quoted, Float with a fraction
  };
  // Whole numbers outside int64 become Floats: -9223372036854775809 has no exact double and rounds
  // to -2^63, printed as -9223372036854775808.0. The sign of zero survives only as a Float, so -0
  // gives 0 but -0.0 stays. Near misses such as hex, inner separators, surrounding spaces or a
  // bare exponent remain strings.
  const Case cases[] = {
      {"true", "true"},
      {"false", "false"},
      {"True", "\"True\""},
      {"TRUE", "\"TRUE\""},
      {"0", "0"},
      {"-5", "-5"},
      {"+5", "5"},
      {"007", "7"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808.0"},
      {"-9223372036854775809", "-9223372036854775808.0"},
      {"1.5", "1.5"},
      {"-0.25", "-0.25"},
      {"+0.5", "0.5"},
      {"1e3", "1000.0"},
      {"1E-3", "0.001"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-0.0", "-0.0"},
      {"inf", "inf"},
      {"-Infinity", "-inf"},
      {"INF", "inf"},
      {"nan", "NaN"},
      {"NaN", "NaN"},
      {"1e400", "inf"},
      {"-1e400", "-inf"},
      {"1e-400", "0.0"},
      {"nan(1)", "\"nan(1)\""},
      {"infin", "\"infin\""},
      {".", "\".\""},
      {"e5", "\"e5\""},
      {"1e", "\"1e\""},
      {"1e+", "\"1e+\""},
      {"--1", "\"--1\""},
      {"+", "\"+\""},
      {"0x10", "\"0x10\""},
      {" 1", "\" 1\""},
      {"1 ", "\"1 \""},
      {"1_000", "\"1_000\""},
      {"1,5", "\"1,5\""},
      {"\xD9\xA1\xD9\xA2", "\"\xD9\xA1\xD9\xA2\""},  // Arabic-Indic digits are not ASCII digits
      {"", "\"\""},
      {"abc", "\"abc\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(FilterValue::from_text(c.text)), c.expected) << "text: " << c.text;
  }
}

TEST(FilterValue, ToText) {
  struct Case {
    FilterValue value;
    const char* expected;
  };
  // Unlike describe(), this form has no quotes and no added fraction, so a Str and a number can
  // print alike, and 2.0 gives 2. Large and small Floats are written out in full digits without an
  // exponent.
  const Case cases[] = {
      {FilterValue::str("a b"), "a b"},
      {FilterValue::integer(-42), "-42"},
      {FilterValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {FilterValue::boolean(true), "true"},
      {FilterValue::boolean(false), "false"},
      {FilterValue::floating(1.5), "1.5"},
      {FilterValue::floating(2.0), "2"},
      {FilterValue::floating(-0.0), "-0"},
      {FilterValue::floating(0.1), "0.1"},
      {FilterValue::floating(1e21), "1000000000000000000000"},
      {FilterValue::floating(1e-7), "0.0000001"},
      {FilterValue::floating(std::numeric_limits<double>::infinity()), "inf"},
      {FilterValue::floating(-std::numeric_limits<double>::infinity()), "-inf"},
      {FilterValue::floating(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {FilterValue::from_text("1.50"), "1.5"},
      {FilterValue::from_text("15e-1"), "1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_text(), c.expected);
  // The largest double is about 1.8e308, which takes 309 digits before the point and prints with
  // no sign or fraction.
  EXPECT_EQ(FilterValue::floating(std::numeric_limits<double>::max()).to_text().size(), 309u);
}

TEST(FilterValue, ToTextRoundTrips) {
  // The samples are chosen to keep their type. A Float of 2.0 would print as 2 and read back as an
  // Int, and a Str of digits would also come back as a number.
  for (const FilterValue& v :
       {FilterValue::integer(0), FilterValue::integer(-7), FilterValue::integer(INT64_MAX),
        FilterValue::boolean(true), FilterValue::boolean(false), FilterValue::floating(2.5),
        FilterValue::floating(-1e-300), FilterValue::str("hello")}) {
    EXPECT_EQ(FilterValue::from_text(v.to_text()), v) << v.to_text();
  }
}

// Every finite double prints to a text that reads back bit for bit.
TEST(FilterValue, FloatTextRoundTripsRandomDoubles) {
  const std::uint64_t seed = 20261213;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Random bits spread over all exponents, so very large, very small and subnormal values turn
    // up, which drawing from a numeric range would rarely give.
    const double d = std::bit_cast<double>(rng());
    // Infinities and NaN are skipped; NaN payload bits in particular have no text form that could
    // restore them.
    if (!std::isfinite(d)) continue;
    const std::string text = float_to_text(d);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Reads with the float parser because a whole double prints without a fraction and from_text
    // would type a short one as an Int.
    const auto back = parse_float_text(text);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << " text " << text;
    // Bits are compared because -0.0 == 0.0 is true and would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(d))
        << "seed " << seed << " text " << text;
  }
}

}  // namespace
}  // namespace halvex::filter
