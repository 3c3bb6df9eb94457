// The client address the dashboard's feedback relay passes on.
#include <gtest/gtest.h>

#include "server/routes/studio_routes.hpp"

namespace halvex::server {
namespace {

TEST(StudioRelayTest, ClientAddressFromForwardingHeaders) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"X-Forwarded-For", "1.2.3.4 , 5.6.7.8"}}, "1.2.3.4"},
      {{{"x-forwarded-for", "\t9.9.9.9\t"}}, "9.9.9.9"},
      {{{"x-forwarded-for", ""}}, ""},
      {{{"x-real-ip", " 7.7.7.7 "}}, " 7.7.7.7 "},  // taken whole
      {{{"x-forwarded-for", "1.2.3.4"}, {"x-real-ip", "7.7.7.7"}}, "1.2.3.4"},
      // A value with a byte outside visible ASCII and tabs is skipped.
      {{{"x-forwarded-for", "1.2.3.4\x01"}, {"x-real-ip", "7.7.7.7"}}, "7.7.7.7"},
      {{{"x-forwarded-for", "caf\xc3\xa9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.headers) h.add(name, value);
    EXPECT_EQ(relay_client_address(h), c.want)
        << (c.headers.empty() ? std::string("none") : c.headers[0].second);
  }
}

}  // namespace
}  // namespace halvex::server
