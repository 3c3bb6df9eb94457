// A JSON request body is read by the exact reader: every double reads back to the value its
// shortest text names, as the imports read it.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "server/extract.hpp"

namespace halvex::server {
namespace {

TEST(JsonBodyDoubles, EveryDoubleReadsBackExactly) {
  std::mt19937_64 gen(20240611);
  std::vector<double> values = {
      5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 0.30000000000000004,
      1e23,   8.98846567431158e307,    123456.78901234567};
  std::uniform_real_distribution<double> wide(-1e6, 1e6);
  std::uniform_real_distribution<double> unit(0, 1);
  while (values.size() < 2000) {
    values.push_back(wide(gen));
    values.push_back(unit(gen));
    // Any finite bit pattern.
    const double any = std::bit_cast<double>(gen());
    if (std::isfinite(any)) values.push_back(any);
  }
  std::string body = "{\"v\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, values[i]);  // shortest round-trip form
    if (i > 0) body += ',';
    body.append(buf, r.ptr);
  }
  body += "]}";
  Request req;
  req.headers.set("content-type", "application/json");
  req.body = body;
  auto v = json_value_body(req);
  ASSERT_TRUE(v.has_value()) << v.error().body;
  const auto& list = v->as_object().at("v").as_array();
  ASSERT_EQ(list.size(), values.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double got = list[i].is_double() ? list[i].as_double() : list[i].to_number<double>();
    if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(values[i])) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace halvex::server
