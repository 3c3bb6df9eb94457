/*
 * Runs load_config against a scratch directory, an in-memory variable map and stub callbacks for
 * machine memory and key generation. The LoadConfig fixture builds that environment anew for a
 * load; a test writes halvex.toml, fills vars_ and CliArgs, then checks the merged AppConfig or
 * the error. Taken together the tests pin down the layering, argument over variable over file over
 * built-in default, and the separate rule for the memory limit. The remaining tests cover the real
 * key generator, the debug text, the source names, the shipped example file and the bound between
 * the two answer limits.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

namespace halvex::config {
namespace {

constexpr std::uint64_t kMachine = 64ull << 30;  // 64 GiB test machine

// Owns a temporary directory and the state that the environment callbacks read. gtest builds a new
// object for each test, so files and variables do not leak from one test to the next, but they do
// persist between loads inside one test, which therefore has to clear or replace them itself.
class LoadConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/halvex-config-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write files
    // relative to an empty dir_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opening the stream truncates the file, so writing the same name again replaces the old text.
  // The temporary stream is closed at the end of the statement, which puts the text on disk before
  // the next load.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // The callbacks capture this and look at vars_ when called, so a test may change the map after
  // env() has returned, but the result must not outlive the fixture. A missing name gives nullopt
  // and a name set to "" gives an empty string; several tests depend on that difference.
  ConfigEnvironment env() {
    ConfigEnvironment e;
    e.get_var = [this](const char* name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    e.working_dir = dir_;
    e.total_memory = [this] {
      // Counted so that MemoryLimitRule can tell whether the machine size was asked for at all.
      ++memory_queries_;
      return kMachine;
    };
    // A fixed text lets tests recognise a generated key by its value.
    e.generate_key = [] { return Result<std::string>("hv_generated"); };
    return e;
  }

  Result<AppConfig> load(const CliArgs& args = {}) { return load_config(args, env()); }

  // Uses EXPECT because gtest's fatal assertions need a function returning void. After a failed
  // load the caller goes on with a default AppConfig, so its own checks may fail as well. The
  // message is streamed only on failure, so error() is not called on a result that holds a value.
  AppConfig load_ok(const CliArgs& args = {}) {
    auto r = load(args);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(AppConfig{});
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  int memory_queries_ = 0;
};

TEST_F(LoadConfig, DefaultsWithNothingSet) {
  const auto c = load_ok();
  EXPECT_EQ(c.api_addr.to_string(), "0.0.0.0:8108");
  EXPECT_EQ(c.ingest_addr.to_string(), "0.0.0.0:8109");
  EXPECT_EQ(c.data_dir, std::filesystem::path("./data"));
  EXPECT_EQ(c.log_level, "info");
  EXPECT_FALSE(c.log_dir);
  EXPECT_EQ(c.cors_origins, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.ingest_allow.empty());
  EXPECT_EQ(c.gpu_vram_budget_bytes, 0u);
  // 16 GiB, that is 16 * 1073741824.
  EXPECT_EQ(c.max_vector_memory_bytes, 17179869184u);
  EXPECT_EQ(c.max_http_body_bytes, UINT64_MAX);
  // 68719476736 * 90 / 100 is 61847529062; the integer division drops the fraction.
  EXPECT_EQ(c.max_memory_bytes, kMachine * 90 / 100);
  EXPECT_EQ(c.max_ingest_connections, 64u);
  EXPECT_EQ(c.query_timeout_ms, 10000u);
  EXPECT_EQ(c.max_answer_bytes, 67108864u);
  // 512 MiB, eight times the 64 MiB answer limit above, so the defaults satisfy the factor of two
  // that unread_answer_bound_problem demands.
  EXPECT_EQ(c.max_unread_answer_bytes, 536870912u);
  EXPECT_EQ(c.api_base, kDefaultApiBase);
  EXPECT_FALSE(c.studio_dir);
  EXPECT_EQ(c.overlay_flush_interval_ms, 1000u);
  EXPECT_EQ(c.compaction_interval_secs, 1800u);
  EXPECT_EQ(c.compaction_memory_threshold_percent, 80u);
  EXPECT_FALSE(c.tls_cert);
  EXPECT_FALSE(c.tls_key);
  EXPECT_EQ(c.slow_query_ms, 0u);
  EXPECT_TRUE(c.allow_drop_collection);
  EXPECT_TRUE(c.studio_enabled);
  EXPECT_EQ(c.allowed_ips, "");
  EXPECT_FALSE(c.config_file);
  EXPECT_EQ(c.api_key, "hv_generated");
  for (auto s : {c.api_addr_source, c.ingest_addr_source, c.data_dir_source, c.max_memory_source}) {
    EXPECT_EQ(config_source_name(s), "default");
  }
  // With no key in any layer the value comes from the generator, and its source says so instead of
  // "default".
  EXPECT_EQ(config_source_name(c.api_key_source), "generated");
}

// Spreads the keys over different sets of layers, so that the winner is decided for one key at a
// time and not for a layer as a whole. For example, query_timeout_ms is 5 in the file and 6 in the
// variable, giving 6, while tls_cert comes from the file and tls_key from a variable in the same
// load.
TEST_F(LoadConfig, PrecedenceKeyByKey) {
  write("halvex.toml",
        "api_addr = \"10.0.0.1:1\"\ningest_addr = \"10.0.0.1:2\"\ndata_dir = \"/file\"\n"
        "log_level = \"warn\"\nquery_timeout_ms = 5\nslow_query_ms = 7\ntls_cert = \"f.pem\"\n"
        "max_answer_bytes = 3000\nmax_unread_answer_bytes = 4000\n");
  vars_ = {{"HALVEX_INGEST_ADDR", "10.0.0.2:2"},
           {"HALVEX_MAX_UNREAD_ANSWER_BYTES", "5000"},
           {"HALVEX_DATA_DIR", "/env"},
           {"HALVEX_QUERY_TIMEOUT_MS", "6"},
           {"HALVEX_TLS_KEY", "k.pem"}};
  CliArgs args;
  args.data_dir = "/arg";
  args.slow_query_ms = 9;
  const auto c = load_ok(args);
  // The default file is recorded by its bare name, without the working directory in which it was
  // found.
  EXPECT_EQ(c.config_file, "halvex.toml");
  EXPECT_EQ(c.api_addr.to_string(), "10.0.0.1:1");  // file only
  EXPECT_EQ(c.api_addr_source, ConfigSource::Toml);
  EXPECT_EQ(c.ingest_addr.to_string(), "10.0.0.2:2");  // env over file
  EXPECT_EQ(c.ingest_addr_source, ConfigSource::Env);
  EXPECT_EQ(c.data_dir, std::filesystem::path("/arg"));  // arg over env and file
  EXPECT_EQ(c.data_dir_source, ConfigSource::Arg);
  EXPECT_EQ(c.log_level, "warn");
  EXPECT_EQ(c.query_timeout_ms, 6u);
  EXPECT_EQ(c.max_answer_bytes, 3000u);  // file only
  EXPECT_EQ(c.max_unread_answer_bytes, 5000u);  // env over file
  EXPECT_EQ(c.slow_query_ms, 9u);
  EXPECT_EQ(c.tls_cert, "f.pem");
  EXPECT_EQ(c.tls_key, "k.pem");
  EXPECT_EQ(c.overlay_flush_interval_ms, 1000u);  // nowhere: default
}

// A byte limit from any layer beats a percentage from any layer, and between two percentages the
// higher layer wins. In these cases the source names the highest layer that set either key, which
// need not be the one that supplied the number: 1000 bytes in the file with 50 percent as argument
// gives a limit of 1000 with source Arg.
TEST_F(LoadConfig, MemoryLimitRule) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> vars;
    std::optional<std::uint64_t> arg_bytes, arg_percent;
    std::uint64_t limit;
    ConfigSource source;
    // True where the limit is worked out from a percentage. With a byte limit present the total
    // memory must not be queried.
    bool asks_machine;
  };
  // Percentages are not capped at 100: 150 percent of 64 GiB is 96 GiB. Zero percent is a real
  // value and gives a limit of 0, not the default. The largest 64-bit percentage would overflow
  // the multiplication, so the expected limit is UINT64_MAX and not a wrapped, smaller number.
  const Case cases[] = {
      {"default", "", {}, {}, {}, kMachine * 90 / 100, ConfigSource::Default, true},
      {"file bytes beat arg percent",
       "max_memory_bytes = 1000\n",
       {},
       {},
       50,
       1000,
       ConfigSource::Arg,
       false},
      {"env percent zero",
       "",
       {{"HALVEX_MAX_MEMORY_PERCENT", "0"}},
       {},
       {},
       0,
       ConfigSource::Env,
       true},
      {"env bytes beat file percent",
       "max_memory_percent = 10\n",
       {{"HALVEX_MAX_MEMORY_BYTES", "123"}},
       {},
       {},
       123,
       ConfigSource::Env,
       false},
      {"arg percent beats env percent",
       "",
       {{"HALVEX_MAX_MEMORY_PERCENT", "10"}},
       {},
       50,
       kMachine / 2,
       ConfigSource::Arg,
       true},
      {"percent above 100",
       "max_memory_percent = 150\n",
       {},
       {},
       {},
       kMachine * 3 / 2,
       ConfigSource::Toml,
       true},
      {"arg bytes", "max_memory_percent = 10\n", {}, 42, {}, 42, ConfigSource::Arg, false},
      {"huge percent saturates",
       "",
       {{"HALVEX_MAX_MEMORY_PERCENT", "18446744073709551615"}},
       {},
       {},
       UINT64_MAX,
       ConfigSource::Env,
       true},
  };
  for (const auto& tc : cases) {
    // The cases share one directory, and an empty tc.file writes nothing, so the previous case's
    // file would be loaded again if it stayed. remove simply returns false when there is no file.
    std::filesystem::remove(dir_ / "halvex.toml");
    if (!tc.file.empty()) write("halvex.toml", tc.file);
    vars_ = tc.vars;
    // Without the reset, a query made by an earlier case would count for this one.
    memory_queries_ = 0;
    CliArgs args;
    args.max_memory_bytes = tc.arg_bytes;
    args.max_memory_percent = tc.arg_percent;
    const auto c = load_ok(args);
    EXPECT_EQ(c.max_memory_bytes, tc.limit) << tc.name;
    EXPECT_EQ(c.max_memory_source, tc.source) << tc.name;
    EXPECT_EQ(memory_queries_ > 0, tc.asks_machine) << tc.name;
  }
}

// A wrong type, a negative count, text that is not TOML and a repeated key all end the load with a
// parse error that is not fatal. The file is stricter than the variables: a number in quotes or a
// comma-separated string in place of an array is refused here.
TEST_F(LoadConfig, FileErrors) {
  struct Case {
    std::string text;
    const char* reason;  // part of the message after the prefix
  };
  const Case cases[] = {
      {"query_timeout_ms = \"10\"\n", "query_timeout_ms"},
      {"max_ingest_connections = -1\n", "max_ingest_connections"},
      {"api_addr = \"localhost:8108\"\n", "api_addr"},
      {"cors_origins = \"*\"\n", "cors_origins"},
      {"ingest_allow = \"127.0.0.1\"\n", "ingest_allow"},
      {"allowed_ips = \"10.0.0.0/8\"\n", "allowed_ips"},
      {"allowed_ips = [\"a\", 1]\n", "allowed_ips"},
      {"studio_enabled = \"true\"\n", "studio_enabled"},
      {"slow_query_ms = 1.5\n", "slow_query_ms"},
      {"this is not toml\n", "line 1"},
      {"a = 1\na = 2\n", "line 2"},
  };
  for (const auto& tc : cases) {
    write("halvex.toml", tc.text);
    auto r = load();
    ASSERT_FALSE(r.has_value()) << tc.text;
    EXPECT_FALSE(is_fatal_config_error(r.error()));
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(r.error().message.rfind("Failed to parse halvex.toml: ", 0), 0u) << r.error().message;
    EXPECT_NE(r.error().message.find(tc.reason), std::string::npos) << r.error().message;

    // The same text named by --config gets the other prefix.
    write("named.toml", tc.text);
    // halvex.toml with the same bad text is still in place, so the different prefix also shows
    // that the named file is the one being reported.
    CliArgs args;
    args.config = dir_ / "named.toml";
    r = load(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("Failed to parse config file: ", 0), 0u) << r.error().message;
  }
}

TEST_F(LoadConfig, FileReadErrors) {
  // --config naming a missing file fails even when halvex.toml exists.
  write("halvex.toml", "query_timeout_ms = 1\n");
  CliArgs args;
  args.config = dir_ / "missing.toml";
  auto r = load(args);
  ASSERT_FALSE(r.has_value());
  // A file named by --config is reported by its full path in backquotes, while the default file is
  // reported by its bare name.
  EXPECT_EQ(r.error().message, "Failed to read config file `" + (dir_ / "missing.toml").string() +
                                   "`: No such file or directory");

  // A directory named halvex.toml, and a file that is not UTF-8.
  std::filesystem::remove(dir_ / "halvex.toml");
  std::filesystem::create_directory(dir_ / "halvex.toml");
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to read halvex.toml: Is a directory");
  // remove deletes an empty directory as well as a file, which frees the name for the next write.
  std::filesystem::remove(dir_ / "halvex.toml");
  // The byte FF cannot occur in UTF-8. It is reported as a failure to read, not to parse, although
  // the file itself can be opened.
  write("halvex.toml", "log_level = \"\xFF\"\n");
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("Failed to read halvex.toml: ", 0), 0u);

  // The file is read before the environment: its error wins over a malformed variable.
  write("halvex.toml", "query_timeout_ms = \"x\"\n");
  vars_ = {{"HALVEX_QUERY_TIMEOUT_MS", "abc"}};
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(is_fatal_config_error(r.error()));
}

// Unknown keys and tables are skipped whatever they contain. The query_timeout_ms under [section]
// has a string value, which at the top level would be a parse error, as FileErrors shows.
TEST_F(LoadConfig, FileValuesAndUnknownKeys) {
  write("halvex.toml",
        "unknown_key = { nested = [1, \"x\"] }\n"
        "cors_origins = [\" a \", \"b\"]\ningest_allow = [\"127.0.0.1\"]\n"
        "allowed_ips = [\"10.0.0.0/8\", \"203.0.113.42\"]\ngpu_vram_budget_mb = 2\n"
        "max_vector_memory_gb = 1\nallow_drop_collection = false\nstudio_enabled = false\n"
        "api_addr = \"[::1]:7000\"\nlog_dir = \"/logs\"\n[section]\nquery_timeout_ms = \"bad\"\n");
  const auto c = load_ok();
  EXPECT_EQ(c.cors_origins, (std::vector<std::string>{" a ", "b"}));  // file lists unchanged
  EXPECT_EQ(c.ingest_allow, std::vector<std::string>{"127.0.0.1"});
  // The array is joined with commas into one text, the same form that the variable gives.
  EXPECT_EQ(c.allowed_ips, "10.0.0.0/8,203.0.113.42");
  // 2 * 1048576; the gigabyte value below is scaled by 1073741824.
  EXPECT_EQ(c.gpu_vram_budget_bytes, 2097152u);
  EXPECT_EQ(c.max_vector_memory_bytes, 1073741824u);
  EXPECT_FALSE(c.allow_drop_collection);
  EXPECT_FALSE(c.studio_enabled);
  EXPECT_EQ(c.api_addr.to_string(), "[::1]:7000");
  EXPECT_EQ(c.log_dir, std::filesystem::path("/logs"));
  EXPECT_EQ(c.query_timeout_ms, 10000u);  // the key under [section] is not a top-level key
}

// A variable that cannot be parsed stops the load instead of falling back to the file or the
// default, and the error is not fatal.
TEST_F(LoadConfig, MalformedVariablesAreErrorTexts) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* message;
  };
  // The value is quoted back untouched after one space, so " 5" shows up behind two. An empty
  // number is an error, not an unset variable. With two bad variables only the address is
  // reported. 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {{{"HALVEX_QUERY_TIMEOUT_MS", "abc"}}, "invalid HALVEX_QUERY_TIMEOUT_MS: abc"},
      {{{"HALVEX_QUERY_TIMEOUT_MS", " 5"}}, "invalid HALVEX_QUERY_TIMEOUT_MS:  5"},
      {{{"HALVEX_QUERY_TIMEOUT_MS", ""}}, "invalid HALVEX_QUERY_TIMEOUT_MS: "},
      {{{"HALVEX_API_ADDR", "localhost:1"}, {"HALVEX_SLOW_QUERY_MS", "x"}},
       "invalid HALVEX_API_ADDR: localhost:1"},
      {{{"HALVEX_INGEST_ADDR", "1.2.3.4"}}, "invalid HALVEX_INGEST_ADDR: 1.2.3.4"},
      {{{"HALVEX_MAX_MEMORY_BYTES", "-1"}}, "invalid HALVEX_MAX_MEMORY_BYTES: -1"},
      {{{"HALVEX_MAX_INGEST_CONNECTIONS", "18446744073709551616"}},
       "invalid HALVEX_MAX_INGEST_CONNECTIONS: 18446744073709551616"},
      {{{"HALVEX_COMPACTION_MEMORY_THRESHOLD_PERCENT", "1e3"}},
       "invalid HALVEX_COMPACTION_MEMORY_THRESHOLD_PERCENT: 1e3"},
  };
  for (const auto& tc : cases) {
    // Replaces the whole map, so a bad variable from the previous case cannot cause this error.
    vars_ = tc.vars;
    auto r = load();
    ASSERT_FALSE(r.has_value()) << tc.message;
    EXPECT_FALSE(is_fatal_config_error(r.error())) << tc.message;
    EXPECT_EQ(r.error().message, tc.message);
  }
}

// Shows how raw variable text becomes a value: a leading plus is accepted, list items are trimmed,
// and single texts keep their blanks. A value that is not UTF-8 counts as unset, so data_dir and
// its source fall through to the file.
TEST_F(LoadConfig, VariableForms) {
  vars_ = {
      {"HALVEX_QUERY_TIMEOUT_MS", "+25"}, {"HALVEX_CORS_ORIGINS", " a , b,,c"},
      {"HALVEX_INGEST_ALLOW", ""},        {"HALVEX_ALLOWED_IPS", " 10.0.0.0/8 , 203.0.113.42 "},
      {"HALVEX_LOG_LEVEL", " debug "},    {"HALVEX_DATA_DIR", "\xFF/bad"},  // not UTF-8: unset
      {"HALVEX_API_KEY", "  spaced  "}};
  write("halvex.toml", "data_dir = \"/from-file\"\n");
  const auto c = load_ok();
  EXPECT_EQ(c.query_timeout_ms, 25u);
  EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"a", "b", "", "c"}));
  // A variable that is set but empty splits into one empty item. This is not the same as leaving
  // it unset, which gives the empty list seen in DefaultsWithNothingSet.
  EXPECT_EQ(c.ingest_allow, std::vector<std::string>{""});
  // Split, trimmed and joined again, which removes the blanks around the comma; the argument
  // further down keeps them.
  EXPECT_EQ(c.allowed_ips, "10.0.0.0/8,203.0.113.42");
  EXPECT_EQ(c.log_level, " debug ");  // texts are not trimmed
  EXPECT_EQ(c.data_dir, std::filesystem::path("/from-file"));
  EXPECT_EQ(c.data_dir_source, ConfigSource::Toml);
  EXPECT_EQ(c.api_key, "  spaced  ");
  EXPECT_EQ(c.api_key_source, ConfigSource::Env);

  // The command line's list texts: cors split and trimmed, allowed_ips exactly as typed.
  CliArgs args;
  args.cors_origins = " a , b,,c";
  args.allowed_ips = " 10.0.0.0/8 , 203.0.113.42 ";
  vars_.clear();
  const auto d = load_ok(args);
  EXPECT_EQ(d.cors_origins, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(d.allowed_ips, " 10.0.0.0/8 , 203.0.113.42 ");
}

// Only the exact texts "true" and "1" switch Studio on; "TRUE", "yes" and the empty text switch it
// off without an error. The no_studio flag wins even over "true".
TEST_F(LoadConfig, Switches) {
  struct Case {
    const char* value;
    bool no_studio_flag;
    bool enabled;
  };
  const Case cases[] = {
      {"true", false, true}, {"1", false, true},     {"TRUE", false, false},
      {"yes", false, false}, {"0", false, false},    {"", false, false},
      {"true", true, false}, {nullptr, true, false}, {nullptr, false, true},
  };
  for (const auto& tc : cases) {
    vars_.clear();
    // A null value leaves the variable unset, which keeps the default of true, whereas an empty
    // value turns Studio off.
    if (tc.value != nullptr) vars_["HALVEX_STUDIO_ENABLED"] = tc.value;
    CliArgs args;
    args.no_studio = tc.no_studio_flag;
    EXPECT_EQ(load_ok(args).studio_enabled, tc.enabled)
        << (tc.value ? tc.value : "(unset)") << " " << tc.no_studio_flag;
  }
  // The allow flag only switches on.
  vars_.clear();
  write("halvex.toml", "allow_drop_collection = false\n");
  CliArgs args;
  args.allow_drop_collection = true;
  EXPECT_TRUE(load_ok(args).allow_drop_collection);
  // A flag that was not given is false in CliArgs and must not override anything, so the file's
  // false stands.
  EXPECT_FALSE(load_ok().allow_drop_collection);
  vars_["HALVEX_ALLOW_DROP_COLLECTION"] = "1";
  EXPECT_TRUE(load_ok().allow_drop_collection);
}

TEST_F(LoadConfig, BudgetsInMegaAndGigabytes) {
  CliArgs args;
  args.gpu_vram_budget_mb = 2;
  args.max_vector_memory_gb = 1;
  auto c = load_ok(args);
  EXPECT_EQ(c.gpu_vram_budget_bytes, 2097152u);
  EXPECT_EQ(c.max_vector_memory_bytes, 1073741824u);
  // 2^63 - 1 times 2^30 would wrap to 2^64 - 2^30, which is itself huge, so only the exact
  // comparison with UINT64_MAX tells the two results apart.
  args.max_vector_memory_gb = UINT64_MAX / 2;  // saturates rather than wrapping
  EXPECT_EQ(load_ok(args).max_vector_memory_bytes, UINT64_MAX);
}

// An empty key falls through to the next layer instead of overriding it: the argument and the
// variable are both "" here, so the file supplies the key.
TEST_F(LoadConfig, EmptyKeyCountsAsUnset) {
  write("halvex.toml", "api_key = \"file-key\"\n");
  vars_ = {{"HALVEX_API_KEY", ""}};
  CliArgs args;
  args.api_key = "";
  auto c = load_ok(args);
  EXPECT_EQ(c.api_key, "file-key");
  EXPECT_EQ(c.api_key_source, ConfigSource::Toml);

  // Now all three layers hold an empty key, since args and vars_ are unchanged, and the generator
  // is the last resort.
  write("halvex.toml", "api_key = \"\"\n");
  c = load_ok(args);
  EXPECT_EQ(c.api_key, "hv_generated");
  EXPECT_EQ(c.api_key_source, ConfigSource::Generated);
}

// Unlike the file and variable errors above, a failing generator is classed as fatal. It is
// reached because no layer supplies a key.
TEST_F(LoadConfig, KeyGenerationFailureIsFatal) {
  // Changes a local copy and calls load_config directly, because load() would build its own
  // environment with the working generator.
  auto e = env();
  e.generate_key = [] {
    return Result<std::string>(std::unexpected(Error{
        ErrorKind::Internal, "failed to generate random API key: Function not implemented", 0}));
  };
  auto r = load_config(CliArgs{}, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_fatal_config_error(r.error()));
  EXPECT_EQ(r.error().message.rfind("failed to generate random API key", 0), 0u);
}

// Calls the real generator. The length of 35 is the three characters "hv_" and 32 lower-case
// hexadecimal digits; the digit check starts at index 3 because the prefix is not hexadecimal.
TEST(BootstrapKey, FormatAndUniqueness) {
  auto a = generate_bootstrap_key();
  auto b = generate_bootstrap_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 35u);
  EXPECT_EQ(a->rfind("hv_", 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Four characters of the key may appear, followed by an ellipsis. Of the digits only the first 0
// is shown, so a run of ten must not be found.
TEST(AppConfigDebug, NeverShowsTheWholeKey) {
  AppConfig c;
  c.api_key = "hv_0123456789abcdef0123456789abcdef";
  const auto text = to_debug_string(c);
  EXPECT_EQ(text.find("0123456789"), std::string::npos) << text;
  EXPECT_NE(text.find("api_key: \"hv_0…\""), std::string::npos) << text;
}

TEST(ConfigSourceName, Texts) {
  EXPECT_EQ(config_source_name(ConfigSource::Default), "default");
  EXPECT_EQ(config_source_name(ConfigSource::Toml), "toml");
  EXPECT_EQ(config_source_name(ConfigSource::Env), "env");
  EXPECT_EQ(config_source_name(ConfigSource::Arg), "arg");
  EXPECT_EQ(config_source_name(ConfigSource::Generated), "generated");
}

// Each setting of the example file, uncommented alone, gives the built-in defaults, unless its
// line is marked "# example" (a value to adapt), and then it differs from them.
TEST_F(LoadConfig, ExampleFileShowsTheDefaultsExceptMarkedLines) {
  // HALVEX_TEST_DATA_DIR is <source>/tests/data.
  const auto source = std::filesystem::path(HALVEX_TEST_DATA_DIR).parent_path().parent_path();
  std::ifstream in(source / "halvex.example.toml");
  ASSERT_TRUE(in);
  // Loading a file changes config_file and the sources even when the values equal the defaults.
  // They are reset on a by-value copy, so that the texts differ only where a setting does.
  const auto settings = [](AppConfig c) {
    c.config_file.reset();
    c.api_addr_source = c.ingest_addr_source = c.data_dir_source = c.max_memory_source =
        c.api_key_source = ConfigSource::Default;
    return to_debug_string(c);
  };
  // Has to be taken before the loop writes the first halvex.toml.
  const std::string defaults = settings(load_ok());
  // Accepts a whole line such as "# some_key = 5", with a lower-case name and single spaces around
  // the sign. Other lines, such as plain prose, are passed over.
  const std::regex setting(R"(^# [a-z_]+ = .*$)");
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, setting)) continue;
    ++lines;
    // Dropping the two leading characters uncomments the line. The write replaces the previous
    // setting, so one is active at a time.
    write("halvex.toml", line.substr(2) + "\n");
    // The search starts behind the line's own "# ", so a key whose name begins with "example"
    // would not be taken for the mark.
    const bool example = line.find("# example", 2) != std::string::npos;
    if (example) {
      EXPECT_NE(settings(load_ok()), defaults) << line;
    } else {
      EXPECT_EQ(settings(load_ok()), defaults) << line;
    }
  }
  // Without this the test would pass when no line matched, for instance after a change in the
  // layout of the example file.
  EXPECT_GE(lines, 20);
}

}  // namespace
}  // namespace halvex::config

namespace halvex::config {
namespace {

// The unread-answer bound holds one answer in a key's half, or start-up is refused with what
// to set.
TEST(UnreadAnswerBound, BelowTwiceTheAnswerLimitIsRefusedWithWhatToSet) {
  struct Case {
    std::uint64_t unread;
    std::uint64_t answer;
    const char* problem;  // null: accepted
  };
  // 2000 is just enough for 1000, and 1999 is refused with 1999 / 2 = 999 as the alternative
  // answer limit. For 1 and 1 that alternative would be 0, so the message leaves it out. Twice
  // UINT64_MAX does not fit in 64 bits, so the amount asked for stops at UINT64_MAX.
  const Case cases[] = {
      {512ull << 20, 64ull << 20, nullptr},
      {2000, 1000, nullptr},
      {1999, 1000,
       "max_unread_answer_bytes (1999) must be at least twice max_answer_bytes (1000), so that "
       "one answer fits in a key's half: set max_unread_answer_bytes to at least 2000, or "
       "max_answer_bytes to at most 999"},
      {1, 1,
       "max_unread_answer_bytes (1) must be at least twice max_answer_bytes (1), so that one "
       "answer fits in a key's half: set max_unread_answer_bytes to at least 2"},
      {UINT64_MAX, UINT64_MAX / 2, nullptr},
      {UINT64_MAX - 1, UINT64_MAX,
       "max_unread_answer_bytes (18446744073709551614) must be at least twice max_answer_bytes "
       "(18446744073709551615), so that one answer fits in a key's half: set "
       "max_unread_answer_bytes to at least 18446744073709551615, or max_answer_bytes to at most "
       "9223372036854775807"},
  };
  for (const Case& c : cases) {
    AppConfig config;
    config.max_unread_answer_bytes = c.unread;
    config.max_answer_bytes = c.answer;
    const auto problem = unread_answer_bound_problem(config);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << c.unread << " " << c.answer << ": " << problem.value_or("");
    } else {
      // An absent problem compares as the empty text, so a case that is wrongly accepted fails
      // here without reading an empty optional.
      EXPECT_EQ(problem.value_or(""), c.problem);
    }
  }
}

}  // namespace
}  // namespace halvex::config
