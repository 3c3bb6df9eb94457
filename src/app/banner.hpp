// The start-up banner: what this process serves and with which settings, printed once on
// standard output just before the listeners start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace halvex::app {

inline constexpr std::string_view kDocsUrl = "https://pellamor.example/halvex/docs";

enum class StudioRow : std::uint8_t { Hidden, Enabled, Disabled };

struct BannerCollection {
  std::string name;
  std::uint64_t documents = 0;  // the bundle's count; overlay documents are not counted
};

// Everything the banner shows, taken from the resolved configuration and the registries.
struct BannerInfo {
  std::optional<std::string> config_file;
  config::SocketAddress api_addr;
  config::ConfigSource api_addr_source = config::ConfigSource::Default;
  config::SocketAddress ingest_addr;
  config::ConfigSource ingest_addr_source = config::ConfigSource::Default;
  std::string data_dir;
  config::ConfigSource data_dir_source = config::ConfigSource::Default;
  std::uint64_t memory_limit_bytes = 0;
  config::ConfigSource memory_source = config::ConfigSource::Default;
  std::optional<std::string> log_dir;
  std::string api_key;  // shown redacted: at most its first 4 characters
  config::ConfigSource api_key_source = config::ConfigSource::Default;
  std::optional<std::string> api_key_file;  // where a generated key was written
  StudioRow studio = StudioRow::Hidden;
  // The TCP ingest and MCP rows are shown only for services that run.
  bool ingest_running = false;
  bool mcp_running = false;
  std::vector<BannerCollection> collections;
};

// The banner's inputs from the configuration; collections and the key file are left empty.
BannerInfo banner_info(const config::AppConfig& config);

// The whole banner text, every row ending with a line feed. Colour codes are unconditional.
std::string render_banner(const BannerInfo& info);

// "localhost:{port}" when the address is unspecified (0.0.0.0 or ::), else the address.
std::string banner_host(const config::SocketAddress& addr);

// 999 → "999", 1234 → "1.2K", 123456 → "123K", 999999 → "1000K", 9876543 → "9.9M".
std::string format_doc_count(std::uint64_t n);

}  // namespace halvex::app
