// Segment paths and the generation claim.
#include "persistence/segment_generation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "persistence/manifest.hpp"
#include "persistence/path_name.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

template <class T>
std::optional<T> parse_numbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Status check_collection_path_name(std::string_view collection) {
  return check_path_name(collection, 255, "directory name");
}

std::string segment_key(std::string_view collection, std::uint64_t generation,
                        std::uint32_t index) {
  if (generation == 0) return fmt::format("{}/segments/seg_{:08}", collection, index);
  return fmt::format("{}/segments/gen_{}/seg_{:08}", collection, generation, index);
}

std::string segments_dir(const std::string& data_dir, std::string_view collection) {
  return (fs::path(data_dir) / "indexes" / fs::path(std::string(collection)) / "segments").string();
}

std::optional<std::uint64_t> parse_generation_name(std::string_view name) {
  return parse_numbered<std::uint64_t>(name, "gen_");
}

std::optional<std::uint32_t> parse_segment_name(std::string_view name) {
  return parse_numbered<std::uint32_t>(name, "seg_");
}

Result<std::uint64_t> claim_segment_generation(const std::string& data_dir,
                                               std::string_view collection) {
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  const std::string dir = segments_dir(data_dir, collection);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + dir + ": "));

  std::uint64_t start = 0;
  if (auto manifest = read_manifest_file(dir + "/manifest.bin")) start = manifest->generation;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto g = parse_generation_name(it->path().filename().string())) start = std::max(start, *g);
  }

  for (std::uint64_t g = start;;) {
    if (g == std::numeric_limits<std::uint64_t>::max()) {
      return fail(ErrorKind::Other, "segment generations exhausted in " + dir);
    }
    ++g;
    const std::string path = fmt::format("{}/gen_{}", dir, g);
    if (::mkdir(path.c_str(), 0777) == 0) return g;
    if (errno != EEXIST) return fail(Error::from_errno(errno, "create " + path + ": "));
  }
}

}  // namespace halvex::persistence
