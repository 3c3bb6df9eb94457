// The update check: version triples, reading the service's answer, and the loop's timing.
#include "app/update_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvex::app {
namespace {

TEST(UpdateCheckTest, ParseVersionTriple) {
  // Up to three pieces between dots are read, each on its own as an unsigned 32-bit number, and a
  // missing or unreadable piece counts as 0. So "1..3" gives 1, 0, 3.
  struct Case {
    std::string_view text;
    VersionTriple want;
  };
  // One leading plus is accepted, but a second plus, a minus, a space or a letter turns that piece
  // into 0. 4294967295 is the largest value that fits; 4294967296 becomes 0, and the 7 after it is
  // still read.
  const Case cases[] = {
      {"0.6.1", {0, 6, 1}},      {"0.6.2", {0, 6, 2}},
      {"0.7", {0, 7, 0}},        {"1", {1, 0, 0}},
      {"+1.0.0", {1, 0, 0}},     {"0.6.1.9", {0, 6, 1}},  // the fourth piece is ignored
      {"0.6.1-beta", {0, 6, 0}},                          // a suffix spoils its piece only
      {"v1.0.0", {0, 0, 0}},     {"v0.7.0", {0, 7, 0}},
      {"", {0, 0, 0}},           {"1..3", {1, 0, 3}},
      {"-1.2.3", {0, 2, 3}},     {"++1.2.3", {0, 2, 3}},
      {" 1.2.3", {0, 2, 3}},     {"4294967295.4294967296.7", {4294967295u, 0, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
  // Triples compare from the left, so 0.7 is newer than 0.6.9, and a fourth piece cannot make a
  // version newer.
  EXPECT_GT(parse_version_triple("0.6.2"), parse_version_triple("0.6.1"));
  EXPECT_GT(parse_version_triple("0.7"), parse_version_triple("0.6.9"));
  EXPECT_FALSE(parse_version_triple("0.6.1.9") > parse_version_triple("0.6.1"));
}

TEST(UpdateCheckTest, ReadVersionAnswer) {
  // update_available is not part of the answer but worked out from its version. 0.7.0 counts as an
  // update here and 0.6.1 below does not, so these expectations hold only while the running
  // version is at least 0.6.1 and below 0.7.0. Unknown members such as x are ignored.
  auto ok = read_version_answer(
      nullptr, 200, R"({"version":"0.7.0","releaseNotes":"n","downloadAvailable":true,"x":[1]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->latest_version, "0.7.0");
  EXPECT_EQ(ok->release_notes, "n");
  EXPECT_TRUE(ok->update_available);
  EXPECT_TRUE(ok->download_available);

  // A null releaseNotes reads as no value, and a missing downloadAvailable reads as false.
  auto same = read_version_answer(nullptr, 200, R"({"version":"0.6.1","releaseNotes":null})");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->latest_version, "0.6.1");
  EXPECT_FALSE(same->release_notes.has_value());
  EXPECT_FALSE(same->update_available);
  EXPECT_FALSE(same->download_available);

  const std::string send_error = "Couldn't connect to server";
  // The causes are tried in order: a send error first, then the status, then the body. That is why
  // the row with status 0 reports the connection and the empty 204 reports its status.
  struct Failure {
    const std::string* send_error;
    long status;
    std::string_view body;
    std::string_view prefix;
  };
  // A redirect is refused by its status alone. A repeated version is an error instead of one value
  // winning, and so is text after the closing brace.
  const Failure failures[] = {
      {&send_error, 0, "", "Version check request failed: Couldn't connect to server"},
      {nullptr, 204, "", "Version check returned HTTP 204"},
      {nullptr, 302, "{}", "Version check returned HTTP 302"},
      {nullptr, 200, "not json", "Failed to parse version response: "},
      {nullptr, 200, R"({"version":7})", "Failed to parse version response: invalid type"},
      {nullptr, 200, R"({"releaseNotes":"n"})",
       "Failed to parse version response: missing field `version`"},
      {nullptr, 200, R"({"version":"1","version":"2"})",
       "Failed to parse version response: duplicate field"},
      {nullptr, 200, R"({"version":"1"} x)", "Failed to parse version response: "},
      {nullptr, 200, R"(["1.0.0"])", "Failed to parse version response: invalid type"},
      {nullptr, 200, R"({"version":"1","downloadAvailable":"yes"})",
       "Failed to parse version response: invalid type"},
  };
  for (const auto& f : failures) {
    auto r = read_version_answer(f.send_error, f.status, f.body);
    ASSERT_FALSE(r.has_value()) << f.body;
    EXPECT_TRUE(r.error().message.starts_with(f.prefix)) << r.error().message;
  }
}

TEST(UpdateCheckTest, MakerServiceUrlDropsEveryTrailingSlash) {
  // Both slashes after the port are removed, and the path brings the single one that remains.
  EXPECT_EQ(server::maker_service_url("http://h:1//", "/a?b=c"), "http://h:1/a?b=c");
  EXPECT_EQ(server::maker_service_url("http://h/base/", "/x"), "http://h/base/x");
  EXPECT_EQ(server::maker_service_url("", "/x"), "/x");
}

TEST(UpdateCheckTest, LoopChecksAtOnceThenEveryPeriodUntilStopped) {
  auto status = std::make_shared<server::UpdateStatus>();
  std::atomic<int> checks{0};
  std::stop_source stop;
  std::thread loop([&] {
    // The check is passed in, so nothing goes over the network. The third call stops the loop from
    // inside, and a final count of 3 shows that no further check follows.
    update_check_loop(status, "http://base", std::chrono::milliseconds(1), stop.get_token(),
                      [&](server::UpdateStatus& s, std::string_view base) {
                        EXPECT_EQ(base, "http://base");
                        if (++checks == 3) {
                          s.store({.latest_version = "9.9.9", .update_available = true});
                          stop.request_stop();
                        }
                      });
  });
  loop.join();
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(status->read().latest_version, "9.9.9");

  // A long period: the first check still runs at once, and a stop ends the wait.
  std::stop_source stop2;
  std::atomic<int> first{0};
  std::thread waiting([&] {
    update_check_loop(status, "", std::chrono::hours(1), stop2.get_token(),
                      [&](server::UpdateStatus&, std::string_view) { ++first; });
  });
  while (first.load() == 0) std::this_thread::yield();
  // The first check has run by now; an earlier stop could have ended the loop without one.
  stop2.request_stop();
  waiting.join();
  EXPECT_EQ(first.load(), 1);
}

}  // namespace
}  // namespace halvex::app
