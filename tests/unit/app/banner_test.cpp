/*
 * Renders the start-up banner and checks it as text: shortened document counts, the host shown in
 * links, and which rows appear for which state. Most cases start from sample(), change the fields
 * under test and search the output once plain() has removed the colour codes. The logo case reads
 * the raw output instead, because it checks the codes themselves.
 */
#include "app/banner.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/socket_address.hpp"

namespace halvex::app {
namespace {

// A parse failure is recorded without ending the test; the caller then goes on with a default
// SocketAddress.
config::SocketAddress addr(const char* text) {
  auto a = config::parse_socket_address(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(config::SocketAddress{});
}

// The banner without colour codes, for readable expectations.
std::string plain(std::string s) {
  // The condition assigns i before anything reads it, so it may start unset. Each pass cuts from
  // the escape byte to the next 'm' inclusive: "\x1b[36m" at 0 has its 'm' at 4, so 4 - 0 + 1 = 5
  // characters go. This relies on an 'm' following each escape.
  for (std::size_t i; (i = s.find('\x1b')) != std::string::npos;)
    s.erase(i, s.find('m', i) - i + 1);
  return s;
}

TEST(BannerTest, DocumentCountsAreShortened) {
  // One decimal is shown below 100 of a unit and none from there on. The form is picked before
  // rounding, so 99999 becomes 100.0K but 100000 becomes 100K, and 999999 stays in thousands as
  // 1000K.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},      {1000, "1.0K"},      {1234, "1.2K"},
      {99999, "100.0K"}, {100000, "100K"},  {123456, "123K"},    {999999, "1000K"},
      {1000000, "1.0M"}, {9876543, "9.9M"}, {150000000, "150M"}, {99999999, "100.0M"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_doc_count(n), text) << n;
}

TEST(BannerTest, HostIsLocalhostOnlyForUnspecifiedAddresses) {
  EXPECT_EQ(banner_host(addr("0.0.0.0:8108")), "localhost:8108");
  EXPECT_EQ(banner_host(addr("[::]:9000")), "localhost:9000");
  EXPECT_EQ(banner_host(addr("127.0.0.1:9000")), "127.0.0.1:9000");
  EXPECT_EQ(banner_host(addr("[::1]:9000")), "[::1]:9000");
}

// Sources not set here keep the defaults of BannerInfo, which is where "(default)" in the expected
// rows comes from.
BannerInfo sample() {
  BannerInfo info;
  info.api_addr = addr("0.0.0.0:8108");
  info.ingest_addr = addr("0.0.0.0:8109");
  info.data_dir = "./data";
  // The Memory row prints this as 8 * 1024 = 8192 MB. Without the ull suffix the shift would
  // overflow an int.
  info.memory_limit_bytes = 8ull << 30;
  info.api_key = "hv_0123456789abcdef0123456789abcdef";
  info.api_key_source = config::ConfigSource::Generated;
  info.api_key_file = "./data/bootstrap.key";
  info.studio = StudioRow::Enabled;
  info.ingest_running = true;
  info.mcp_running = true;
  return info;
}

TEST(BannerTest, RowsLineUpAndShowSources) {
  const std::string text = plain(render_banner(sample()));
  // Values line up because label and padding take 13 characters after an indent of 2. The newline
  // at the front of each needle ties the match to the start of a row.
  EXPECT_NE(text.find("\n  Config       see halvex.example.toml\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  HTTP         0.0.0.0:8108 (default)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  TCP ingest   0.0.0.0:8109 (default)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Data         ./data (default)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Memory       8192 MB (default)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Studio       http://localhost:8108\n"), std::string::npos);
  EXPECT_NE(text.find("\n  MCP          http://localhost:8108/api/mcp\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Collections  (none)\n"), std::string::npos);
  EXPECT_EQ(text.find("Log dir"), std::string::npos);
  EXPECT_EQ(text.substr(0, 1), "\n");
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(BannerTest, ApiKeyShowsAtMostFourCharactersAndNamesTheKeyFile) {
  const std::string text = plain(render_banner(sample()));
  EXPECT_EQ(text.find("hv_0123"), std::string::npos);
  EXPECT_NE(text.find("  API key      hv_0"), std::string::npos) << text;
  EXPECT_NE(text.find("(generated) full key in ./data/bootstrap.key"), std::string::npos);

  BannerInfo configured = sample();
  configured.api_key = "short";
  configured.api_key_source = config::ConfigSource::Arg;
  configured.api_key_file.reset();
  const std::string other = plain(render_banner(configured));
  EXPECT_EQ(other.find("short"), std::string::npos);
  EXPECT_EQ(other.find("full key in"), std::string::npos);
}

TEST(BannerTest, OptionalRowsAndCollections) {
  BannerInfo info = sample();
  info.config_file = "/etc/halvex.toml";
  info.log_dir = "/var/log/halvex";
  info.studio = StudioRow::Disabled;
  info.api_addr = addr("127.0.0.1:9000");
  info.collections = {{"books", 1234}, {"films", 0}};
  const std::string text = plain(render_banner(info));
  EXPECT_NE(text.find("\n  Config       loaded /etc/halvex.toml\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Log dir      /var/log/halvex\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Studio       (disabled)\n"), std::string::npos);
  EXPECT_NE(text.find("\n  MCP          http://127.0.0.1:9000/api/mcp\n"), std::string::npos);
  // The second collection has no label, so it is indented by 2 + 13 = 15 spaces to reach the value
  // column.
  EXPECT_NE(text.find("\n  Collections  books (1.2K docs)\n               films (0 docs)\n"),
            std::string::npos);

  info.studio = StudioRow::Hidden;
  EXPECT_EQ(plain(render_banner(info)).find("Studio"), std::string::npos);
}

TEST(BannerTest, IngestAndMcpRowsOnlyForRunningServices) {
  BannerInfo info = sample();
  info.ingest_running = false;
  info.mcp_running = false;
  const std::string text = plain(render_banner(info));
  EXPECT_EQ(text.find("TCP ingest"), std::string::npos) << text;
  EXPECT_EQ(text.find("MCP"), std::string::npos);
  // Data follows HTTP directly, so a row that is left out leaves no empty line.
  EXPECT_NE(text.find("\n  HTTP         0.0.0.0:8108 (default)\n  Data "), std::string::npos);
}

TEST(BannerTest, LogoUsesOnlyBlockCharacters) {
  const std::string text = render_banner(sample());
  std::size_t start = 1;  // after the leading empty line
  for (int row = 0; row < 3; ++row) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ASSERT_EQ(line.substr(0, 7), "  \x1b[36m");
    line = line.substr(7, line.find("\x1b[0m") - 7);
    for (const char* glyph : {"▀", "▄", "█"}) {
      // Each of these glyphs takes 3 bytes in UTF-8. Replacing it with one x makes the byte length
      // equal to the width in cells, which the size check below needs.
      for (std::size_t i; (i = line.find(glyph)) != std::string::npos;) line.replace(i, 3, "x");
    }
    EXPECT_EQ(line.size(), 23u) << row;  // six letters of 3 cells, 5 separating spaces
    EXPECT_EQ(line.find_first_not_of("x "), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace halvex::app
