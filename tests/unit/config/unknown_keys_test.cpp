// Keys of the configuration file that are no configuration key: skipped with one warning each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/log_capture.hpp"
#include "config/app_config.hpp"
#include "config/toml_config.hpp"

namespace halvex::config {
namespace {

// A table counts as one unknown key, at the line of its header. The wrongly typed slow_query_ms
// inside it is neither listed nor an error, although it would be one at the top level. The quoted
// key is listed without its quotes.
TEST(TomlUnknownKeys, ListedInFileOrderWithPositions) {
  auto c = parse_toml_config(
      "zeta = 1\nquery_timeout_ms = 7\nqurey_timeout_ms = 5\n\"a b\" = true\n"
      "[section]\nslow_query_ms = \"x\"\n");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->query_timeout_ms, 7u);
  ASSERT_EQ(c->unknown_keys.size(), 4u);
  const char* keys[] = {"zeta", "qurey_timeout_ms", "a b", "section"};
  const std::uint32_t lines[] = {1, 3, 4, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c->unknown_keys[i].key, keys[i]);
    EXPECT_EQ(c->unknown_keys[i].line, lines[i]) << keys[i];
  }
  EXPECT_TRUE(parse_toml_config("query_timeout_ms = 7\n")->unknown_keys.empty());
}

TEST(TomlUnknownKeys, OneWarningEachAndTheFileStillLoads) {
  char tmpl[] = "/tmp/halvex-unknown-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "halvex.toml")
      << "qurey_timeout_ms = 5\nslow_query_ms = 9\nold_key = \"x\"\n";
  ConfigEnvironment env;
  // No variable is set, so a changed query timeout could come only from the file.
  env.get_var = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  env.working_dir = dir;
  env.total_memory = [] { return std::uint64_t{1} << 30; };
  env.generate_key = [] { return Result<std::string>("hv_generated"); };

  // Created before load_config so that it is in place when the warnings are logged.
  log::LogCapture capture;
  auto c = load_config(CliArgs{}, env);
  // Removed before the assertion, which would otherwise leave the directory behind when it fails.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->slow_query_ms, 9u);
  EXPECT_EQ(c->query_timeout_ms, 10000u);  // the misspelt key changes nothing
  auto events = capture.find("Unknown key in the configuration file ignored");
  // Two warnings for three keys: slow_query_ms is known and raises none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("key"), "qurey_timeout_ms");
  EXPECT_EQ(events[0].field("file"), "halvex.toml");
  EXPECT_EQ(events[0].field("line"), "1");
  EXPECT_EQ(events[1].field("key"), "old_key");
  EXPECT_EQ(events[1].field("line"), "3");
}

}  // namespace
}  // namespace halvex::config
