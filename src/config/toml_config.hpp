// TomlConfig: the configuration file's record, every key optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/socket_address.hpp"

namespace halvex::config {

// Also the record of the HALVEX_* variables (same keys, same types), so that the two layers
// merge key by key.
struct TomlConfig {
  std::optional<std::string> api_key;
  std::optional<SocketAddress> api_addr;
  std::optional<SocketAddress> ingest_addr;
  std::optional<std::string> data_dir;
  std::optional<std::string> log_level;
  std::optional<std::string> log_dir;
  std::optional<std::vector<std::string>> cors_origins;
  std::optional<std::vector<std::string>> ingest_allow;
  std::optional<std::uint64_t> gpu_vram_budget_mb;
  std::optional<std::uint64_t> max_vector_memory_gb;
  std::optional<std::uint64_t> max_http_body_bytes;
  std::optional<std::uint64_t> max_memory_percent;
  std::optional<std::uint64_t> max_memory_bytes;
  std::optional<std::size_t> max_ingest_connections;
  std::optional<std::uint64_t> query_timeout_ms;
  std::optional<std::uint64_t> max_answer_bytes;
  std::optional<std::uint64_t> max_unread_answer_bytes;
  std::optional<std::string> api_base;
  std::optional<std::string> studio_dir;
  std::optional<std::uint64_t> overlay_flush_interval_ms;
  std::optional<std::uint64_t> compaction_interval_secs;
  std::optional<std::uint64_t> compaction_memory_threshold_percent;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::uint64_t> slow_query_ms;
  std::optional<bool> allow_drop_collection;
  std::optional<bool> studio_enabled;
  std::optional<std::vector<std::string>> allowed_ips;
  // Top-level keys of the file that are no configuration key, in file order (none for the
  // environment layer): the reader warns of each and starts on.
  struct UnknownKey {
    std::string key;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
  };
  std::vector<UnknownKey> unknown_keys;
};

// Parses TOML text (valid UTF-8). Top-level keys outside the record are skipped whatever their
// value and listed in `unknown_keys`; a known key with a value of the wrong type, a negative
// integer or an address that does not parse fails. The error (ErrorKind::InvalidData)
// describes the position and the reason.
Result<TomlConfig> parse_toml_config(std::string_view text);

}  // namespace halvex::config
