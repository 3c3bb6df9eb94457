// Configuration resolution: file, then environment, then the command line over both, key by
// key, with the defaults underneath.
#include "config/app_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "config/toml_config.hpp"
#include "config/value_syntax.hpp"

namespace halvex::config {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
// Applies when no layer sets max_vector_memory_gb.
constexpr std::uint64_t kDefaultMaxVectorMemoryBytes = 16 * kGiB;
// Share of physical memory allowed when no layer gives a byte limit or a percent.
constexpr std::uint64_t kDefaultMemoryPercent = 90;
// Far above any ordinary answer.
constexpr std::uint64_t kDefaultMaxAnswerBytes = 64 * kMiB;
// Eight times the default answer limit, so the defaults satisfy unread_answer_bound_problem, which
// asks for at least twice.
constexpr std::uint64_t kDefaultMaxUnreadAnswerBytes = 512 * kMiB;

// Reads a whole file; the error carries the system's description.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs the process may start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; the read is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text rather than per read, since a character may straddle two 64 KiB
  // blocks.
  if (!is_valid_utf8(text)) {
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  }
  return text;
}

// One WARN per key of the file that is no configuration key (a misspelt key would otherwise be
// ignored without a word); older files keep loading.
void warn_of_unknown_keys(const TomlConfig& values, std::string_view file) {
  for (const auto& unknown : values.unknown_keys) {
    log::warn("halvex::config", "Unknown key in the configuration file ignored",
              {{"key", std::string_view(unknown.key)},
               {"file", file},
               {"line", unknown.line},
               {"column", unknown.column}});
  }
}

// What the file contributed. `name` stays empty when no file was loaded, and load_config passes it
// on as config_file.
struct FileLayer {
  TomlConfig values;
  std::optional<std::string> name;
};

// A file named on the command line must exist and parse; halvex.toml in the working directory is
// optional, but once found it is held to the same rules. Only one of the two is read, so the
// default file adds nothing when args.config is set.
Result<FileLayer> read_file_layer(const CliArgs& args, const ConfigEnvironment& env) {
  FileLayer layer;
  if (args.config) {
    const std::string shown = args.config->string();
    auto text = read_text_file(*args.config);
    if (!text) {
      // The kind is Io for every read failure here, text that is not UTF-8 included; only the
      // inner message is kept.
      return fail(ErrorKind::Io,
                  fmt::format("Failed to read config file `{}`: {}", shown, text.error().message));
    }
    auto parsed = parse_toml_config(*text);
    if (!parsed) {
      return fail(ErrorKind::InvalidData,
                  fmt::format("Failed to parse config file: {}", parsed.error().message));
    }
    // Comes before the move below, which empties the parsed values.
    warn_of_unknown_keys(*parsed, shown);
    layer.values = std::move(*parsed);
    layer.name = shown;
    return layer;
  }
  const auto path = env.working_dir / "halvex.toml";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return layer;  // no file: every key absent
  auto text = read_text_file(path);
  if (!text) {
    return fail(ErrorKind::Io, fmt::format("Failed to read halvex.toml: {}", text.error().message));
  }
  auto parsed = parse_toml_config(*text);
  if (!parsed) {
    return fail(ErrorKind::InvalidData,
                fmt::format("Failed to parse halvex.toml: {}", parsed.error().message));
  }
  warn_of_unknown_keys(*parsed, "halvex.toml");
  layer.values = std::move(*parsed);
  // The bare name is recorded, without the working directory in front of it.
  layer.name = "halvex.toml";
  return layer;
}

// Reads the HALVEX_* variables in their fixed order; the first malformed one stops start-up
// with an error text, as a malformed option or file value does.
class EnvReader {
 public:
  explicit EnvReader(const ConfigEnvironment& env) : env_(env) {}

  // A variable is set when present and valid UTF-8 (an empty value is set).
  std::optional<std::string> text(const char* name) const {
    // With no lookup function every variable counts as unset.
    if (!env_.get_var) return std::nullopt;
    auto value = env_.get_var(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
  }

  // An unset variable leaves `out` empty, so the file's value can apply later. This cannot fail;
  // it returns a Status so that it fits the table in read_env_layer.
  Status text(const char* name, std::optional<std::string>& out) const {
    if (auto v = text(name)) out = std::move(*v);
    return {};
  }

  // A variable that is set but empty still fills `out`, and so hides the file's list.
  Status list(const char* name, std::optional<std::vector<std::string>>& out) const {
    if (auto v = text(name)) out = split_list(*v);
    return {};
  }

  // Just "true" and "1" mean true. Any other text, such as "TRUE", "yes" or nothing, means false
  // and still overrides the file.
  Status flag(const char* name, std::optional<bool>& out) const {
    if (auto v = text(name)) out = (*v == "true" || *v == "1");
    return {};
  }

  // `max` is the bound given to parse_unsigned before the cast to T. A field narrower than 64 bits
  // needs its own bound here, or the cast would drop the high bits.
  template <class T>
  Status number(const char* name, std::optional<T>& out, std::uint64_t max = UINT64_MAX) const {
    auto v = text(name);
    if (!v) return {};
    auto n = parse_unsigned(*v, max);
    // A malformed value is an error rather than a reason to fall back to the file.
    if (!n) return fatal(name, *v);
    out = static_cast<T>(*n);
    return {};
  }

  Status address(const char* name, std::optional<SocketAddress>& out) const {
    auto v = text(name);
    if (!v) return {};
    auto addr = parse_socket_address(*v);
    if (!addr) return fatal(name, *v);
    out = *addr;
    return {};
  }

 private:
  // The text names the variable and repeats its value, as in "invalid HALVEX_QUERY_TIMEOUT_MS:
  // abc". The kind is InvalidData, for which is_fatal_config_error answers false.
  static Status fatal(const char* name, const std::string& value) {
    return fail(ErrorKind::InvalidData, fmt::format("invalid {}: {}", name, value));
  }

  // Held by reference, so the environment must outlive the reader.
  const ConfigEnvironment& env_;
};

// Fills a TomlConfig from variables, so that load_config can treat the environment and the file as
// layers of one type.
Result<TomlConfig> read_env_layer(const ConfigEnvironment& env) {
  const EnvReader r(env);
  TomlConfig c;
  // Each call writes its key into `c` and leaves only its status in the array. The whole table is
  // evaluated before any status is looked at, so a failure does not stop later variables from
  // being read. The position of an entry decides which of several errors is reported.
  const Status steps[] = {
      r.text("HALVEX_API_KEY", c.api_key),
      r.address("HALVEX_API_ADDR", c.api_addr),
      r.address("HALVEX_INGEST_ADDR", c.ingest_addr),
      r.text("HALVEX_DATA_DIR", c.data_dir),
      r.text("HALVEX_LOG_LEVEL", c.log_level),
      r.text("HALVEX_LOG_DIR", c.log_dir),
      r.list("HALVEX_CORS_ORIGINS", c.cors_origins),
      r.list("HALVEX_INGEST_ALLOW", c.ingest_allow),
      r.number("HALVEX_GPU_VRAM_BUDGET_MB", c.gpu_vram_budget_mb),
      r.number("HALVEX_MAX_VECTOR_MEMORY_GB", c.max_vector_memory_gb),
      r.number("HALVEX_MAX_HTTP_BODY_BYTES", c.max_http_body_bytes),
      r.number("HALVEX_MAX_MEMORY_PERCENT", c.max_memory_percent),
      r.number("HALVEX_MAX_MEMORY_BYTES", c.max_memory_bytes),
      r.number("HALVEX_MAX_INGEST_CONNECTIONS", c.max_ingest_connections, SIZE_MAX),
      r.number("HALVEX_QUERY_TIMEOUT_MS", c.query_timeout_ms),
      r.number("HALVEX_MAX_ANSWER_BYTES", c.max_answer_bytes),
      r.number("HALVEX_MAX_UNREAD_ANSWER_BYTES", c.max_unread_answer_bytes),
      r.text("HALVEX_API_BASE", c.api_base),
      r.text("HALVEX_STUDIO_DIR", c.studio_dir),
      r.number("HALVEX_OVERLAY_FLUSH_INTERVAL_MS", c.overlay_flush_interval_ms),
      r.number("HALVEX_COMPACTION_INTERVAL_SECS", c.compaction_interval_secs),
      r.number("HALVEX_COMPACTION_MEMORY_THRESHOLD_PERCENT", c.compaction_memory_threshold_percent),
      r.text("HALVEX_TLS_CERT", c.tls_cert),
      r.text("HALVEX_TLS_KEY", c.tls_key),
      r.number("HALVEX_SLOW_QUERY_MS", c.slow_query_ms),
      r.flag("HALVEX_ALLOW_DROP_COLLECTION", c.allow_drop_collection),
      r.flag("HALVEX_STUDIO_ENABLED", c.studio_enabled),
      r.list("HALVEX_ALLOWED_IPS", c.allowed_ips),
  };
  // Braced initialisers run in order, so the first failure is the first variable in the table.
  for (const auto& st : steps) {
    if (!st) return fail(st.error());
  }
  return c;
}

// Presence decides, not the value: a 0, a false or an empty text in `a` still beats `b`. Nesting
// gives the precedence, as in first_of(option, first_of(variable, file)).
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

// Tests the layers in the same order as the nested first_of calls. It must be given the presence
// of the same values, or the reported source would not match the value used.
ConfigSource source_of(bool arg, bool env, bool file) {
  if (arg) return ConfigSource::Arg;
  if (env) return ConfigSource::Env;
  if (file) return ConfigSource::Toml;
  return ConfigSource::Default;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// The product is formed in 128 bits because total * percent can pass 64 bits on its way to a
// result that fits. The division rounds down: 90 percent of 17179869184 is 15461882265. The cap
// can only matter for a percent above 100.
std::uint64_t percent_of(std::uint64_t total, std::uint64_t percent) {
  const unsigned __int128 limit = static_cast<unsigned __int128>(total) * percent / 100;
  return limit > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(limit);
}

}  // namespace

std::string_view config_source_name(ConfigSource source) {
  switch (source) {
    case ConfigSource::Default:
      return "default";
    case ConfigSource::Toml:
      return "toml";
    case ConfigSource::Env:
      return "env";
    case ConfigSource::Arg:
      return "arg";
    case ConfigSource::Generated:
      return "generated";
  }
  return "default";
}

// Internal is the kind generate_bootstrap_key returns when random bytes cannot be had. Errors from
// reading or parsing the file and the variables carry Io or InvalidData, so they give false.
bool is_fatal_config_error(const Error& error) { return error.kind == ErrorKind::Internal; }

// sysconf answers -1 when a figure is not available. UINT64_MAX then stands for unknown memory,
// and a percentage of it is so large that it hardly limits anything.
std::uint64_t total_physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

// Returns "hv_" and 32 lowercase hex digits, 35 characters that carry 128 random bits.
Result<std::string> generate_bootstrap_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop asks for the
    // remainder until the buffer is full. No key is built from a partly filled buffer.
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Internal,
                  fmt::format("failed to generate random API key: {}", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "hv_";
  for (unsigned char b : bytes) {
    // High half first, so byte 0x3f becomes "3f".
    key += kHex[b >> 4];
    key += kHex[b & 0xF];
  }
  return key;
}

// Binds the lookups to the real process. A caller of the two-argument load_config can supply its
// own variables, directory, memory size and key generator instead.
ConfigEnvironment ConfigEnvironment::process() {
  ConfigEnvironment env;
  env.get_var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, because getenv points into storage that a later change of the environment
    // may alter.
    return std::string(v);
  };
  env.working_dir = ".";
  env.total_memory = total_physical_memory;
  env.generate_key = generate_bootstrap_key;
  return env;
}

Result<AppConfig> load_config(const CliArgs& args) {
  return load_config(args, ConfigEnvironment::process());
}

// Both lower layers are read in full before any key is resolved, so a malformed file or variable
// stops loading even if an option would override that key. The file comes first, so its error is
// the one reported when both are bad.
Result<AppConfig> load_config(const CliArgs& args, const ConfigEnvironment& env) {
  auto file_layer = read_file_layer(args, env);
  if (!file_layer) return fail(file_layer.error());
  // `file` and `var` refer into the local results above, which live until the function returns.
  const TomlConfig& file = file_layer->values;
  auto env_layer = read_env_layer(env);
  if (!env_layer) return fail(env_layer.error());
  const TomlConfig& var = *env_layer;

  AppConfig c;
  c.config_file = file_layer->name;

  // An empty key from any layer counts as unset: the next layer, or a generated key, applies.
  const auto arg_key = non_empty(args.api_key);
  // Filtering each layer before the choice matters: first_of alone would let an empty option hide
  // a usable variable.
  const auto env_key = non_empty(var.api_key);
  const auto file_key = non_empty(file.api_key);
  if (auto key = first_of(arg_key, first_of(env_key, file_key))) {
    c.api_key = *key;
    // Uses the filtered keys, so an empty option with a key in the environment is reported as Env.
    c.api_key_source = source_of(arg_key.has_value(), env_key.has_value(), file_key.has_value());
  } else {
    // Reached only when no layer has a non-empty key. A failure here ends loading instead of
    // leaving the key empty.
    auto generated = env.generate_key ? env.generate_key() : generate_bootstrap_key();
    if (!generated) return fail(generated.error());
    c.api_key = std::move(*generated);
    c.api_key_source = ConfigSource::Generated;
  }

  // The default is parsed on each call, even when a layer supplies the address, and is
  // dereferenced without a test. The literal must therefore stay a valid address.
  c.api_addr = args.api_addr.value_or(
      first_of(var.api_addr, file.api_addr).value_or(*parse_socket_address("0.0.0.0:8108")));
  c.api_addr_source =
      source_of(args.api_addr.has_value(), var.api_addr.has_value(), file.api_addr.has_value());
  c.ingest_addr = args.ingest_addr.value_or(
      first_of(var.ingest_addr, file.ingest_addr).value_or(*parse_socket_address("0.0.0.0:8109")));
  c.ingest_addr_source = source_of(args.ingest_addr.has_value(), var.ingest_addr.has_value(),
                                   file.ingest_addr.has_value());

  if (args.data_dir) {
    c.data_dir = *args.data_dir;
  } else {
    // The default is kept relative and is not joined to env.working_dir.
    c.data_dir = first_of(var.data_dir, file.data_dir).value_or("./data");
  }
  c.data_dir_source =
      source_of(args.data_dir.has_value(), var.data_dir.has_value(), file.data_dir.has_value());

  // The level is taken as text; its spelling is not checked at this point.
  c.log_level = first_of(args.log_level, first_of(var.log_level, file.log_level)).value_or("info");
  if (args.log_dir) {
    c.log_dir = *args.log_dir;
  } else if (auto dir = first_of(var.log_dir, file.log_dir)) {
    // With no directory in any layer log_dir keeps its initial value.
    c.log_dir = *dir;
  }

  // The option arrives as one text and is split here, while variables were split by EnvReader. The
  // winning list replaces the others; layers are never merged.
  if (args.cors_origins) {
    c.cors_origins = split_list(*args.cors_origins);
  } else {
    c.cors_origins =
        first_of(var.cors_origins, file.cors_origins).value_or(std::vector<std::string>{"*"});
  }
  // No option is consulted for this key: the variable, then the file, then an empty list.
  c.ingest_allow =
      first_of(var.ingest_allow, file.ingest_allow).value_or(std::vector<std::string>{});

  // Products saturate rather than wrap: a huge budget stays huge.
  c.gpu_vram_budget_bytes = saturating_mul(
      first_of(args.gpu_vram_budget_mb, first_of(var.gpu_vram_budget_mb, file.gpu_vram_budget_mb))
          .value_or(0),
      kMiB);
  if (auto gb = first_of(args.max_vector_memory_gb,
                         first_of(var.max_vector_memory_gb, file.max_vector_memory_gb))) {
    // A value of 4 becomes 4294967296 bytes. A value of 0 counts as set and gives 0, not the
    // default.
    c.max_vector_memory_bytes = saturating_mul(*gb, kGiB);
  } else {
    c.max_vector_memory_bytes = kDefaultMaxVectorMemoryBytes;
  }
  // Without a setting the limit is the largest 64-bit value, which no real body reaches.
  c.max_http_body_bytes = first_of(args.max_http_body_bytes,
                                   first_of(var.max_http_body_bytes, file.max_http_body_bytes))
                              .value_or(UINT64_MAX);

  // A byte limit from any layer wins over a percent from any layer.
  if (auto bytes =
          first_of(args.max_memory_bytes, first_of(var.max_memory_bytes, file.max_memory_bytes))) {
    // The percent is not looked at in this branch, so a byte limit in the file beats even a
    // percent given as an option.
    c.max_memory_bytes = *bytes;
  } else {
    const std::uint64_t percent =
        first_of(args.max_memory_percent, first_of(var.max_memory_percent, file.max_memory_percent))
            .value_or(kDefaultMemoryPercent);
    // Memory is measured only when a percentage has to be applied to it.
    const std::uint64_t total = env.total_memory ? env.total_memory() : total_physical_memory();
    c.max_memory_bytes = percent_of(total, percent);
  }
  c.max_memory_source =
      source_of(args.max_memory_bytes.has_value() || args.max_memory_percent.has_value(),
                var.max_memory_bytes.has_value() || var.max_memory_percent.has_value(),
                file.max_memory_bytes.has_value() || file.max_memory_percent.has_value());

  c.max_ingest_connections =
      first_of(args.max_ingest_connections,
               first_of(var.max_ingest_connections, file.max_ingest_connections))
          .value_or(64);
  c.query_timeout_ms =
      first_of(args.query_timeout_ms, first_of(var.query_timeout_ms, file.query_timeout_ms))
          .value_or(10000);
  // This limit and the next are resolved independently. Their relation is tested by
  // unread_answer_bound_problem, which load_config does not call, so the caller has to.
  c.max_answer_bytes =
      first_of(args.max_answer_bytes, first_of(var.max_answer_bytes, file.max_answer_bytes))
          .value_or(kDefaultMaxAnswerBytes);
  c.max_unread_answer_bytes =
      first_of(args.max_unread_answer_bytes,
               first_of(var.max_unread_answer_bytes, file.max_unread_answer_bytes))
          .value_or(kDefaultMaxUnreadAnswerBytes);
  c.api_base = first_of(args.api_base, first_of(var.api_base, file.api_base))
                   .value_or(std::string(kDefaultApiBase));
  if (args.studio_dir) {
    c.studio_dir = *args.studio_dir;
  } else if (auto dir = first_of(var.studio_dir, file.studio_dir)) {
    c.studio_dir = *dir;
  }
  c.overlay_flush_interval_ms =
      first_of(args.overlay_flush_interval_ms,
               first_of(var.overlay_flush_interval_ms, file.overlay_flush_interval_ms))
          .value_or(1000);
  // In seconds, unlike the flush interval above, which is in milliseconds; the default is half an
  // hour.
  c.compaction_interval_secs =
      first_of(args.compaction_interval_secs,
               first_of(var.compaction_interval_secs, file.compaction_interval_secs))
          .value_or(1800);
  c.compaction_memory_threshold_percent =
      first_of(args.compaction_memory_threshold_percent,
               first_of(var.compaction_memory_threshold_percent,
                        file.compaction_memory_threshold_percent))
          .value_or(80);
  // Certificate and key are resolved separately and stay unset without a setting, so one can be
  // present without the other.
  c.tls_cert = first_of(args.tls_cert, first_of(var.tls_cert, file.tls_cert));
  c.tls_key = first_of(args.tls_key, first_of(var.tls_key, file.tls_key));
  c.slow_query_ms =
      first_of(args.slow_query_ms, first_of(var.slow_query_ms, file.slow_query_ms)).value_or(0);

  // The two flags act in one direction only.
  c.allow_drop_collection =
      args.allow_drop_collection ||
      first_of(var.allow_drop_collection, file.allow_drop_collection).value_or(true);
  // no_studio can only switch the studio off, and allow_drop_collection above can only switch
  // dropping on. As both settings default to true, that option changes something only where a
  // variable or the file says false.
  c.studio_enabled =
      !args.no_studio && first_of(var.studio_enabled, file.studio_enabled).value_or(true);

  if (args.allowed_ips) {
    c.allowed_ips = *args.allowed_ips;  // exactly as typed
  } else if (auto ips = first_of(var.allowed_ips, file.allowed_ips)) {
    // Variables and the file hold lists, so they are joined into the single text form that the
    // option already has.
    c.allowed_ips = join_list(*ips);
  }
  return c;
}

// Returns nothing when the two limits fit together, otherwise a message with figures the operator
// can use. An answer limit of 64 MiB needs an unread limit of at least 128 MiB.
std::optional<std::string> unread_answer_bound_problem(const AppConfig& c) {
  const std::uint64_t answer = c.max_answer_bytes;
  // Doubling would wrap above half the range. The requirement then becomes UINT64_MAX, which only
  // an unread limit of that same value meets.
  const std::uint64_t least = answer > UINT64_MAX / 2 ? UINT64_MAX : 2 * answer;
  if (c.max_unread_answer_bytes >= least) return std::nullopt;
  std::string text = fmt::format(
      "max_unread_answer_bytes ({}) must be at least twice max_answer_bytes ({}), so that one "
      "answer fits in a key's half: set max_unread_answer_bytes to at least {}",
      c.max_unread_answer_bytes, answer, least);
  // An answer limit of 0 is refused too.
  if (c.max_unread_answer_bytes >= 2) {
    // With an unread limit of 100 and an answer limit of 64, the text asks for at least 128, or
    // for an answer limit of at most 50. Below 2 the half would be 0, so that way out is not
    // offered.
    text += fmt::format(", or max_answer_bytes to at most {}", c.max_unread_answer_bytes / 2);
  }
  return text;
}

namespace {

// The {:?} format quotes and escapes each item, so a comma inside an item cannot be taken for a
// separator. An empty list gives [].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", items[i]);
  }
  return out + "]";
}

template <class T>
std::string opt_debug(const std::optional<T>& v) {
  if (!v) return "None";
  // The branch must be chosen at compile time, because string() exists for a path but not for the
  // other types passed here.
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return fmt::format("Some({:?})", v->string());
  } else {
    return fmt::format("Some({:?})", *v);
  }
}

}  // namespace

// Arguments are matched to the braces by position, so a new field has to go into the text and the
// argument list at the same place. The API key passes through redact_secret first; keep it that
// way, since this text is meant for display. Doubled braces print as single ones.
std::string to_debug_string(const AppConfig& c) {
  return fmt::format(
      "AppConfig {{ api_key: {:?}, api_addr: {}, ingest_addr: {}, data_dir: {:?}, "
      "log_level: {:?}, log_dir: {}, cors_origins: {}, ingest_allow: {}, "
      "gpu_vram_budget_bytes: {}, max_vector_memory_bytes: {}, max_http_body_bytes: {}, "
      "max_memory_bytes: {}, max_ingest_connections: {}, query_timeout_ms: {}, "
      "max_answer_bytes: {}, max_unread_answer_bytes: {}, api_base: {:?}, "
      "studio_dir: {}, overlay_flush_interval_ms: {}, compaction_interval_secs: {}, "
      "compaction_memory_threshold_percent: {}, tls_cert: {}, tls_key: {}, slow_query_ms: {}, "
      "allow_drop_collection: {}, studio_enabled: {}, allowed_ips: {:?}, config_file: {}, "
      "api_addr_source: {}, ingest_addr_source: {}, data_dir_source: {}, "
      "max_memory_source: {}, api_key_source: {} }}",
      redact_secret(c.api_key), c.api_addr.to_string(), c.ingest_addr.to_string(),
      c.data_dir.string(), c.log_level, opt_debug(c.log_dir), debug_list(c.cors_origins),
      debug_list(c.ingest_allow), c.gpu_vram_budget_bytes, c.max_vector_memory_bytes,
      c.max_http_body_bytes, c.max_memory_bytes, c.max_ingest_connections, c.query_timeout_ms,
      c.max_answer_bytes, c.max_unread_answer_bytes, c.api_base, opt_debug(c.studio_dir),
      c.overlay_flush_interval_ms, c.compaction_interval_secs,
      c.compaction_memory_threshold_percent, opt_debug(c.tls_cert), opt_debug(c.tls_key),
      c.slow_query_ms, c.allow_drop_collection, c.studio_enabled, c.allowed_ips,
      opt_debug(c.config_file), config_source_name(c.api_addr_source),
      config_source_name(c.ingest_addr_source), config_source_name(c.data_dir_source),
      config_source_name(c.max_memory_source), config_source_name(c.api_key_source));
}

}  // namespace halvex::config
