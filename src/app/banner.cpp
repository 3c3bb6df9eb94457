// The start-up banner.
#include "app/banner.hpp"

#include <fmt/format.h>

#include "common/version.hpp"
#include "config/value_syntax.hpp"
#include "server/studio.hpp"

namespace halvex::app {
namespace {

// Turns the resolved configuration into the start-up text. banner_info copies the settings into a
// plain BannerInfo, leaving the collections, the key file path and the flags for running services
// to be filled in afterwards. render_banner then lays everything out as one string and does no
// output itself, so all values must be set before it is called.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[33m";

// HALVEX in block letters, three cells high and three wide, one space between letters.
constexpr std::string_view kLogo[3] = {
    "█ █ ▄▀▄ █   █ █ █▀▀ ▀▄▀",
    "█▀█ █▄█ █   █ █ █▀▀  █ ",
    "█ █ █ █ █▄▄ ▀▄▀ █▄▄ ▄▀▄",
};

std::string source_tag(config::ConfigSource source) {
  return fmt::format("{}({}){}", kDim, config::config_source_name(source), kReset);
}

// Two spaces, then the label in a field 13 characters wide, dimmed.
std::string label(std::string_view text) {
  // The padding is a separate empty field after the reset code, because escape bytes inside a
  // padded field would count towards its width. "Config" has 6 characters, so 7 spaces follow it.
  // The subtraction is unsigned, so a label must not exceed 13 characters.
  return fmt::format("  {}{}{}{:{}}", kDim, text, kReset, "", 13 - text.size());
}

bool is_unspecified(const config::SocketAddress& addr) {
  // An IPv4 address uses only the first 4 bytes of the array, so the rest are not looked at.
  const std::size_t n = addr.family == config::SocketAddress::Family::V4 ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (addr.bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

BannerInfo banner_info(const config::AppConfig& config) {
  BannerInfo info;
  info.config_file = config.config_file;
  info.api_addr = config.api_addr;
  info.api_addr_source = config.api_addr_source;
  info.ingest_addr = config.ingest_addr;
  info.ingest_addr_source = config.ingest_addr_source;
  info.data_dir = config.data_dir.string();
  info.data_dir_source = config.data_dir_source;
  info.memory_limit_bytes = config.max_memory_bytes;
  info.memory_source = config.max_memory_source;
  if (config.log_dir) info.log_dir = config.log_dir->string();
  info.api_key = config.api_key;
  info.api_key_source = config.api_key_source;
  // Either a configured directory or an embedded index page counts as having files. With neither,
  // the row stays Hidden whatever studio_enabled says.
  const bool has_files = config.studio_dir.has_value() ||
                         server::find_studio_index_file(server::embedded_studio_root()) != nullptr;
  if (has_files) info.studio = config.studio_enabled ? StudioRow::Enabled : StudioRow::Disabled;
  return info;
}

std::string banner_host(const config::SocketAddress& addr) {
  if (is_unspecified(addr)) return fmt::format("localhost:{}", addr.port);
  return addr.to_string();
}

std::string format_doc_count(std::uint64_t n) {
  if (n <= 999) return fmt::format("{}", n);
  // The unit is picked before rounding: 999999 stays in thousands as 999.999 and rounds up to four
  // digits, while 1000000 gives "1.0M". Millions are the largest unit, so 2000000000 gives
  // "2000M".
  const bool thousands = n <= 999999;
  const double x = static_cast<double>(n) / (thousands ? 1e3 : 1e6);
  const char unit = thousands ? 'K' : 'M';
  // This tests the unrounded value: 99999 gives 99.999, which takes the one-decimal branch and
  // prints "100.0K", while 100000 prints "100K".
  if (x >= 100) return fmt::format("{:.0f}{}", x, unit);
  return fmt::format("{:.1f}{}", x, unit);
}

std::string render_banner(const BannerInfo& info) {
  std::string out = "\n";
  out += fmt::format("  {}{}{}   {}v{}{}\n", kCyan, kLogo[0], kReset, kDim, common::kHalvexVersion,
                     kReset);
  out += fmt::format("  {}{}{}   {}in-memory search engine{}\n", kCyan, kLogo[1], kReset, kDim,
                     kReset);
  out += fmt::format("  {}{}{}\n", kCyan, kLogo[2], kReset);
  out += "\n";

  if (info.config_file) {
    out += fmt::format("{}{}loaded {}{}\n", label("Config"), kCyan, *info.config_file, kReset);
  } else {
    out += fmt::format("{}{}see halvex.example.toml{}\n", label("Config"), kDim, kReset);
  }
  out += fmt::format("{}{}{}{} {}\n", label("HTTP"), kCyan, info.api_addr.to_string(), kReset,
                     source_tag(info.api_addr_source));
  // Optional rows are left out whole, label included, so a service that is not running leaves no
  // gap.
  if (info.ingest_running) {
    out += fmt::format("{}{}{}{} {}\n", label("TCP ingest"), kCyan, info.ingest_addr.to_string(),
                       kReset, source_tag(info.ingest_addr_source));
  }
  out += fmt::format("{}{}{}{} {}\n", label("Data"), kCyan, info.data_dir, kReset,
                     source_tag(info.data_dir_source));
  // Integer division drops the remainder: 536870912 bytes shows as 512 MB, and a limit under
  // 1048576 bytes shows as 0 MB.
  out += fmt::format("{}{}{} MB{} {}\n", label("Memory"), kCyan, info.memory_limit_bytes / 1048576,
                     kReset, source_tag(info.memory_source));
  if (info.log_dir) {
    out += fmt::format("{}{}{}{}\n", label("Log dir"), kCyan, *info.log_dir, kReset);
  }
  // The key itself never reaches the terminal: a generated one is read from its file.
  out += fmt::format("{}{}{}{} {}", label("API key"), kYellow, config::redact_secret(info.api_key),
                     kReset, source_tag(info.api_key_source));
  // The key row has no line feed yet, so the file path can join it. The two line feeds below end
  // the row and add the blank line after it.
  if (info.api_key_file)
    out += fmt::format(" {}full key in {}{}", kDim, *info.api_key_file, kReset);
  out += "\n\n";

  // The Studio and MCP links share this host, as both are reached through the API address.
  const std::string host = banner_host(info.api_addr);
  if (info.studio == StudioRow::Enabled) {
    out += fmt::format("{}{}http://{}{}\n", label("Studio"), kCyan, host, kReset);
  } else if (info.studio == StudioRow::Disabled) {
    // Hidden matches neither branch and prints no row.
    out += fmt::format("{}{}(disabled){}\n", label("Studio"), kDim, kReset);
  }
  if (info.mcp_running) {
    out += fmt::format("{}{}http://{}/api/mcp{}\n", label("MCP"), kCyan, host, kReset);
  }
  out += "\n";

  if (info.collections.empty()) {
    out += fmt::format("{}{}(none){}\n", label("Collections"), kDim, kReset);
  } else {
    bool first = true;
    for (const auto& c : info.collections) {
      // The 15 spaces equal the label's 2 leading spaces plus its 13-character field, which keeps
      // later names under the first. Change them together with label().
      out += first ? label("Collections") : std::string(15, ' ');
      first = false;
      out += fmt::format("{}{}{} {}({} docs){}\n", kCyan, c.name, kReset, kDim,
                         format_doc_count(c.documents), kReset);
    }
  }
  out += "\n";
  out += fmt::format("{}{}{}{}\n", label("Docs"), kCyan, kDocsUrl, kReset);
  out += "\n";
  out += fmt::format("  {}Press Ctrl+C to stop{}\n", kDim, kReset);
  out += fmt::format("  {}Run with --help for all options{}\n", kDim, kReset);
  out += "\n";
  return out;
}

}  // namespace halvex::app
