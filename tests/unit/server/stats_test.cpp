// The figures behind the statistics answers: /proc/meminfo lines, usable processors, and the
// download's disposition.
#include "server/routes/stats.hpp"

#include <gtest/gtest.h>

#include "server/routes/update.hpp"

namespace halvex::server {
namespace {

// Feeds fixed strings to the parsers and the header check, so the expected results do not depend
// on the machine. The exception is the closing call of usable_processor_count, which can only be
// held to a lower bound of 1. The tests share no state.
TEST(StatsTest, MeminfoBytes) {
  const std::string_view text =
      "MemTotal:       16318412 kB\nMemFree:          123 kB\nMemAvailable:   8000000 kB\n";
  EXPECT_EQ(meminfo_bytes(text, "MemTotal"), std::uint64_t{16318412} * 1024);
  EXPECT_EQ(meminfo_bytes(text, "MemAvailable"), std::uint64_t{8000000} * 1024);
  // The name has to match the whole label: MemFre is a prefix of MemFree and still finds nothing.
  EXPECT_EQ(meminfo_bytes(text, "MemFre"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("MemTotal: x kB\n", "MemTotal"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("", "MemTotal"), std::nullopt);
}

TEST(StatsTest, UsableProcessors) {
  struct Case {
    std::uint64_t affinity;
    std::string_view cpu_max;
    std::uint64_t want;
  };
  // The first number over the second caps the affinity: 200000 / 100000 = 2 wins over 8, while
  // 800000 / 100000 = 8 leaves 2. An affinity of 0 sets no cap, unusable text leaves the affinity
  // as it is, and the result is at least 1.
  const Case cases[] = {
      {8, "", 8},
      {8, "max 100000\n", 8},
      {8, "200000 100000\n", 2},
      {8, "150000 100000", 2},  // 1.5 processors round up
      {8, "50000 100000", 1},
      {2, "800000 100000", 2},
      {0, "", 1},
      {0, "300000 100000", 3},
      {4, "-1 100000", 4},
      {4, "garbage", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usable_processors_from(c.affinity, c.cpu_max), c.want) << c.cpu_max;
  }
  EXPECT_GE(usable_processor_count(), 1u);
}

TEST(StatsTest, DownloadDisposition) {
  const std::string named = "attachment; filename=\"halvex-0.7.0.tgz\"";
  const std::string tabbed = "attachment;\tfilename=x";
  const std::string empty;
  const std::string bad = "attachment; filename=\"h\xc3\xa9\"";
  const std::string control = "attachment\r";
  const std::string fallback = "attachment; filename=\"halvex-update\"";
  EXPECT_EQ(download_disposition(&named), named);
  EXPECT_EQ(download_disposition(&tabbed), tabbed);
  // An empty value is passed on as it is; only a null pointer or a refused byte brings the
  // fallback.
  EXPECT_EQ(download_disposition(&empty), "");
  EXPECT_EQ(download_disposition(&bad), fallback);
  EXPECT_EQ(download_disposition(&control), fallback);
  EXPECT_EQ(download_disposition(nullptr), fallback);
}

}  // namespace
}  // namespace halvex::server
