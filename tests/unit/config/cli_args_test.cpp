/*
 * Feeds argument lists to parse_command_line and checks which outcome the returned CliParse holds:
 * a CliArgs record of what was typed, or a CliExit with text, status and output stream. Help exits
 * with status 0, a rejected line with status 2 on the error stream. Numbers and addresses arrive
 * converted, while list texts stay as typed, because load_config decides later how to split them.
 */
#include "config/cli_args.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace halvex::config {
namespace {

// Puts a program path in front, as the first element of a command line is not an option. The
// vector is taken by value, so the insertion changes only this copy. The span ends with the
// function, but the texts in it are literals and live on.
CliParse parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/usr/local/bin/halvex");
  return parse_command_line(std::span<const char* const>(args.data(), args.size()));
}

// Gives null when the result is a CliArgs record. The pointer leads into p, so callers keep p in a
// variable for as long as they use it.
const CliExit* exit_of(const CliParse& p) { return std::get_if<CliExit>(&p); }

TEST(CliArgs, NoOptionsGivesEmptyRecord) {
  auto p = parse({});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(p));
  const auto& a = std::get<CliArgs>(p);
  // The optionals are tested for presence, not for their value: an option that was not given has
  // to stay empty so that load_config can go on to the lower layers.
  EXPECT_FALSE(a.api_key || a.api_addr || a.data_dir || a.config || a.max_ingest_connections ||
               a.allowed_ips || a.compaction_memory_threshold_percent);
  EXPECT_FALSE(a.allow_drop_collection);
  EXPECT_FALSE(a.no_studio);
  // An empty argv (no program path) parses the same way.
  ASSERT_TRUE(std::holds_alternative<CliArgs>(parse_command_line(0, nullptr)));
}

TEST(CliArgs, HelpListsOptionsInOrder) {
  for (const char* flag : {"--help", "-h"}) {
    auto p = parse({flag});
    const auto* e = exit_of(p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 0);
    EXPECT_FALSE(e->to_stderr);
    EXPECT_EQ(e->text, cli_help_text("halvex"));
  }
  const std::string help = cli_help_text("halvex");
  EXPECT_EQ(help.rfind("Pellamor Halvex — in-memory search engine\n\nUsage: halvex [OPTIONS]\n", 0),
            0u);
  // Where an item continues past the placeholder it also fixes the description; the others fix
  // only the name, the placeholder and the position.
  const char* in_order[] = {
      "--api-key <API_KEY>\n          Bootstrap API key (required)\n",
      "--api-addr <API_ADDR>\n          HTTP API listen address\n",
      "--ingest-addr <INGEST_ADDR>",
      "--data-dir <DATA_DIR>",
      "--log-level <LOG_LEVEL>\n          Log level (trace, debug, info, warn, error)\n",
      "--log-dir <LOG_DIR>",
      "--cors-origins <CORS_ORIGINS>",
      "--gpu-vram-budget-mb <GPU_VRAM_BUDGET_MB>",
      "--max-vector-memory-gb <MAX_VECTOR_MEMORY_GB>",
      "--max-http-body-bytes <MAX_HTTP_BODY_BYTES>",
      "--max-memory-percent <MAX_MEMORY_PERCENT>",
      "--max-memory-bytes <MAX_MEMORY_BYTES>",
      "--max-ingest-connections <MAX_INGEST_CONNECTIONS>",
      "--query-timeout-ms <QUERY_TIMEOUT_MS>",
      "--max-answer-bytes <MAX_ANSWER_BYTES>",
      "--max-unread-answer-bytes <MAX_UNREAD_ANSWER_BYTES>",
      "--config <CONFIG>\n          Path to TOML config file\n",
      "--api-base <API_BASE>",
      "--studio-dir <STUDIO_DIR>",
      "--tls-cert <TLS_CERT>",
      "--tls-key <TLS_KEY>",
      "--slow-query-ms <SLOW_QUERY_MS>",
      "--allow-drop-collection\n          Allow DROP COLLECTION via Studio and HTTP API (default: "
      "enabled)\n",
      "--no-studio\n          Disable the embedded Studio web UI (default: enabled)\n",
      "--allowed-ips <ALLOWED_IPS>\n          Comma-separated CIDR allowlist for HTTP API clients "
      "(e.g. `10.0.0.0/8,203.0.113.42`). Empty allows all connections (default)\n",
      "--overlay-flush-interval-ms <OVERLAY_FLUSH_INTERVAL_MS>",
      "--compaction-interval-secs <COMPACTION_INTERVAL_SECS>",
      "--compaction-memory-threshold-percent <COMPACTION_MEMORY_THRESHOLD_PERCENT>\n          "
      "Memory pressure compaction threshold as percent of max_memory_bytes (default: 80, 0 = "
      "disabled)\n",
      "-h, --help",
  };
  std::size_t pos = 0;
  for (const char* item : in_order) {
    const auto found = help.find(item, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << item;
    // The next search begins behind the start of this match, so an item that occurs only earlier
    // in the text is not found and fails as out of order.
    pos = found + 1;
  }
  EXPECT_EQ(help.find("--version"), std::string::npos);
}

// Help is acted on as soon as it is met, before the bad address behind it is looked at. The
// reverse order is among the rejected lines below: "--bogus" in front of "--help" is an error.
TEST(CliArgs, HelpWinsOverBadValues) {
  auto p = parse({"--help", "--api-addr", "localhost:8108"});
  ASSERT_NE(exit_of(p), nullptr);
  EXPECT_EQ(exit_of(p)->status, 0);
}

TEST(CliArgs, RejectedCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* names;  // text the message must contain
  };
  // An argument that starts with a dash is not taken as a value, so "--log-level --no-studio"
  // lacks one and the message shows the option with its placeholder. After "--" the rest is
  // positional, which is refused. For an unknown "--apikey=secret-value" only the part before the
  // equals sign is named, since the value may be a real key.
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--api-addr", "localhost:8108"}, "--api-addr"},
      {{"--api-addr=localhost:8108"}, "--api-addr"},
      {{"--ingest-addr", "[::1]"}, "--ingest-addr"},
      {{"--query-timeout-ms", "abc"}, "--query-timeout-ms"},
      {{"--query-timeout-ms=-5"}, "--query-timeout-ms"},
      {{"--max-memory-bytes", "18446744073709551616"}, "--max-memory-bytes"},
      {{"--api-key"}, "--api-key"},
      {{"--no-studio", "yes"}, "yes"},
      {{"--allow-drop-collection=false"}, "--allow-drop-collection"},
      {{"--log-level", "--no-studio"}, "--log-level <LOG_LEVEL>"},
      {{"--api-key", "-x"}, "--api-key <API_KEY>"},
      {{"--data-dir", "/a", "--data-dir", "/b"}, "--data-dir <DATA_DIR>"},
      {{"--no-studio", "--no-studio"}, "--no-studio"},
      {{"--", "--no-studio"}, "'--no-studio'"},
      {{"--apikey=secret-value"}, "'--apikey'"},
      {{"--api-addr", "1.2.3.4:5", "--bogus", "--help"}, "--bogus"},
      {{"positional"}, "positional"},
      {{"-x"}, "-x"},
      {{"--log-level", "\xFF"}, "--log-level"},
      {{"--api-key", "\xFFsecret-value"}, "--api-key"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    const auto* e = exit_of(p);
    ASSERT_NE(e, nullptr) << c.args[0];
    EXPECT_EQ(e->status, 2) << c.args[0];
    EXPECT_TRUE(e->to_stderr);
    EXPECT_EQ(e->text.rfind("error: ", 0), 0u) << e->text;
    EXPECT_NE(e->text.find(c.names), std::string::npos) << e->text;
    // The usage line shows the bare program name, although parse() passes a full path.
    EXPECT_NE(e->text.find("\n\nUsage: halvex [OPTIONS]\n\n"), std::string::npos) << e->text;
    EXPECT_NE(e->text.find("'--help'"), std::string::npos) << e->text;
    // Matters for the two cases that carry this text: a rejected key must not be echoed to the
    // terminal or a log.
    EXPECT_EQ(e->text.find("secret-value"), std::string::npos) << e->text;
  }
}

TEST(CliArgs, ValuesAreConverted) {
  // The line would be accepted but for its last argument: "--api-key=k2" repeats the first option
  // in the other spelling, and both spellings count as the same option.
  auto p = parse({"--api-key",
                  "k1",
                  "--api-addr",
                  "[::1]:9000",
                  "--ingest-addr=127.0.0.1:1",
                  "--data-dir",
                  "/tmp/d",
                  "--cors-origins",
                  " a , b,,c",
                  "--max-ingest-connections",
                  "0",
                  "--query-timeout-ms",
                  "+25",
                  "--allowed-ips",
                  " 10.0.0.0/8 , x ",
                  "--allow-drop-collection",
                  "--no-studio",
                  "--config",
                  "c.toml",
                  "--api-key=k2"});
  // An option given twice is rejected by the parser.
  ASSERT_NE(exit_of(p), nullptr);

  // "--name=" gives an empty value and does not take the next argument.
  p = parse({"--log-level=", "--no-studio"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(p));
  // Present but empty, which is different from an option that was not given.
  EXPECT_EQ(std::get<CliArgs>(p).log_level, "");
  EXPECT_TRUE(std::get<CliArgs>(p).no_studio);

  p = parse({"--api-key", "", "--api-addr", "[::1]:9000", "--ingest-addr=127.0.0.1:1", "--data-dir",
             "-", "--cors-origins", " a , b,,c", "--max-ingest-connections", "0",
             "--query-timeout-ms", "+25", "--allowed-ips", " 10.0.0.0/8 , x ",
             "--allow-drop-collection", "--no-studio", "--config", "c.toml"});
  // The text is streamed only on failure; if the parse succeeded, exit_of would return null.
  ASSERT_TRUE(std::holds_alternative<CliArgs>(p)) << exit_of(p)->text;
  const auto& a = std::get<CliArgs>(p);
  // The parser keeps the empty key; load_config is the one that treats it as unset.
  EXPECT_EQ(a.api_key, "");
  EXPECT_EQ(a.api_addr->to_string(), "[::1]:9000");
  EXPECT_EQ(a.ingest_addr->to_string(), "127.0.0.1:1");
  EXPECT_EQ(a.data_dir, std::filesystem::path("-"));  // a lone "-" is a value
  // Blanks and the empty item survive here; load_config turns this text into a, b, an empty item
  // and c.
  EXPECT_EQ(a.cors_origins, " a , b,,c");
  EXPECT_EQ(a.max_ingest_connections, 0u);
  // A leading plus is accepted, as it is in variables.
  EXPECT_EQ(a.query_timeout_ms, 25u);
  EXPECT_EQ(a.allowed_ips, " 10.0.0.0/8 , x ");
  EXPECT_TRUE(a.allow_drop_collection);
  EXPECT_TRUE(a.no_studio);
  EXPECT_EQ(a.config, std::filesystem::path("c.toml"));
}

// The record holds the key in full, so its debug text has to shorten it just as the one for
// AppConfig does.
TEST(CliArgs, DebugStringHidesTheKey) {
  auto p = parse({"--api-key", "hv_0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(std::holds_alternative<CliArgs>(p));
  const auto text = to_debug_string(std::get<CliArgs>(p));
  EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
  EXPECT_NE(text.find("hv_0"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvex::config
