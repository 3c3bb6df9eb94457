// Reading the configuration file's TOML into TomlConfig, strictly by type.
#include "config/toml_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <utility>

namespace halvex::config {
namespace {

// Gives the wording for the type that was found; type_error puts it into the message the user
// sees.
std::string type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "none";
  }
}

// The position is that of the value node, not of its key, so errors point at the text that has to
// change.
std::string at(const toml::node& node) {
  const auto& pos = node.source().begin;
  return fmt::format("at line {}, column {}", pos.line, pos.column);
}

// For `log_level = 3` the message begins "invalid type: integer, expected a string for key
// `log_level`", followed by the position from at().
Error type_error(std::string_view key, const toml::node& node, std::string_view expected) {
  return Error{ErrorKind::InvalidData,
               fmt::format("invalid type: {}, expected {} for key `{}` {}", type_name(node),
                           expected, key, at(node)),
               0};
}

// No conversion takes place: an integer or boolean where text is expected is an error, never
// turned into its spelling.
Result<std::string> read_string(std::string_view key, const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return fail(type_error(key, node, "a string"));
}

Result<std::uint64_t> read_unsigned(std::string_view key, const toml::node& node,
                                    std::uint64_t max) {
  const auto* i = node.as_integer();
  if (i == nullptr) return fail(type_error(key, node, "a non-negative integer"));
  const std::int64_t v = i->get();
  // The sign is tested before the cast. With max at UINT64_MAX, -1 would otherwise become
  // UINT64_MAX and pass the upper bound. TOML integers are signed 64-bit here, so no value from
  // the file exceeds INT64_MAX.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return fail(ErrorKind::InvalidData,
                fmt::format("invalid value: integer `{}`, expected a non-negative integer for key "
                            "`{}` {}",
                            v, key, at(node)));
  }
  return static_cast<std::uint64_t>(v);
}

Result<bool> read_bool(std::string_view key, const toml::node& node) {
  if (const auto* b = node.as_boolean()) return b->get();
  return fail(type_error(key, node, "a boolean"));
}

Result<std::vector<std::string>> read_list(std::string_view key, const toml::node& node) {
  const auto* arr = node.as_array();
  if (arr == nullptr) return fail(type_error(key, node, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& item : *arr) {
    const auto* s = item.as_string();
    // The element is passed instead of the array, so the message names the type and position of
    // the entry at fault. One bad entry fails the whole list, and nothing collected so far is
    // returned.
    if (s == nullptr) return fail(type_error(key, item, "a string in the array"));
    out.push_back(s->get());
  }
  return out;
}

Result<SocketAddress> read_address(std::string_view key, const toml::node& node) {
  // Reading the string first keeps two failures apart: a value of another type gives a type error,
  // while text that does not parse gives the address syntax error below.
  auto text = read_string(key, node);
  if (!text) return fail(text.error());
  auto addr = parse_socket_address(*text);
  if (!addr) {
    return fail(ErrorKind::InvalidData,
                fmt::format("invalid socket address syntax for key `{}` {}", key, at(node)));
  }
  return *addr;
}

// Runs the reader and assigns only on success, so a failed read leaves the field as it was. A key
// that is present always engages the optional, even with an empty string or list, which keeps "set
// to empty" distinct from "absent".
template <class T, class Read>
Status store(std::optional<T>& field, Read&& read) {
  auto value = read();
  if (!value) return fail(value.error());
  field = std::move(*value);
  return {};
}

// Reads a configuration key into its member; `known` becomes false for any other key.
Status read_key(TomlConfig& c, std::string_view key, const toml::node& n, bool& known) {
  // These readers are lazy: only the one passed to store for the matching key runs. The value of
  // an unknown key is therefore never type-checked.
  auto str = [&] { return read_string(key, n); };
  // Limits only the sign and the 64-bit width. Narrower ranges, such as for percentages, are not
  // checked at this point.
  auto num = [&] { return read_unsigned(key, n, UINT64_MAX); };
  auto list = [&] { return read_list(key, n); };
  auto flag = [&] { return read_bool(key, n); };
  auto addr = [&] { return read_address(key, n); };
  if (key == "api_key") return store(c.api_key, str);
  if (key == "api_addr") return store(c.api_addr, addr);
  if (key == "ingest_addr") return store(c.ingest_addr, addr);
  if (key == "data_dir") return store(c.data_dir, str);
  if (key == "log_level") return store(c.log_level, str);
  if (key == "log_dir") return store(c.log_dir, str);
  if (key == "cors_origins") return store(c.cors_origins, list);
  if (key == "ingest_allow") return store(c.ingest_allow, list);
  if (key == "gpu_vram_budget_mb") return store(c.gpu_vram_budget_mb, num);
  if (key == "max_vector_memory_gb") return store(c.max_vector_memory_gb, num);
  if (key == "max_http_body_bytes") return store(c.max_http_body_bytes, num);
  if (key == "max_memory_percent") return store(c.max_memory_percent, num);
  if (key == "max_memory_bytes") return store(c.max_memory_bytes, num);
  if (key == "max_ingest_connections") {
    // This field is a size_t, so the bound is SIZE_MAX and the value cannot be truncated where
    // size_t is narrower than 64 bits.
    return store(c.max_ingest_connections, [&] { return read_unsigned(key, n, SIZE_MAX); });
  }
  if (key == "query_timeout_ms") return store(c.query_timeout_ms, num);
  if (key == "max_answer_bytes") return store(c.max_answer_bytes, num);
  if (key == "max_unread_answer_bytes") return store(c.max_unread_answer_bytes, num);
  if (key == "api_base") return store(c.api_base, str);
  if (key == "studio_dir") return store(c.studio_dir, str);
  if (key == "overlay_flush_interval_ms") return store(c.overlay_flush_interval_ms, num);
  if (key == "compaction_interval_secs") return store(c.compaction_interval_secs, num);
  if (key == "compaction_memory_threshold_percent") {
    return store(c.compaction_memory_threshold_percent, num);
  }
  if (key == "tls_cert") return store(c.tls_cert, str);
  if (key == "tls_key") return store(c.tls_key, str);
  if (key == "slow_query_ms") return store(c.slow_query_ms, num);
  if (key == "allow_drop_collection") return store(c.allow_drop_collection, flag);
  if (key == "studio_enabled") return store(c.studio_enabled, flag);
  if (key == "allowed_ips") return store(c.allowed_ips, list);
  // The flag is only ever cleared here, so the caller must set it to true before each call.
  known = false;  // not a configuration key: skipped
  return {};
}

}  // namespace

Result<TomlConfig> parse_toml_config(std::string_view text) {
  toml::table root;
  try {
    // toml++ reports syntax errors by throwing; the catch turns them into the Result error used by
    // the rest of the module, so no parse_error reaches the caller.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    return fail(ErrorKind::InvalidData,
                fmt::format("{} at line {}, column {}", e.description(), pos.line, pos.column));
  }
  TomlConfig config;
  // Only the root table is walked. A section such as `[extra]` is one unknown key, whatever it
  // contains, while a section named like a known key fails as a table of the wrong type. The first
  // failure ends the loop, and since the table is ordered by key, that need not be the first one
  // in the file.
  for (const auto& [key, node] : root) {
    bool known = true;
    if (auto st = read_key(config, key.str(), node, known); !st) return fail(st.error());
    if (!known) {
      // Takes the position of the key itself, unlike at(), because here the name is what the
      // warning is about.
      const auto& pos = key.source().begin;
      config.unknown_keys.push_back({std::string(key.str()), pos.line, pos.column});
    }
  }
  // The table iterates in key order; the warnings follow the file.
  std::ranges::sort(config.unknown_keys, {},
                    [](const TomlConfig::UnknownKey& k) { return std::pair(k.line, k.column); });
  return config;
}

}  // namespace halvex::config
