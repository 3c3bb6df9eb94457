// The files of a collection by its name: which entries are whose, and their removal.
#include "persistence/collection_files.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/utf8.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/segment_generation.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTextFileMark = "_text_";
constexpr std::string_view kTextFileEnd = ".dat";

// <name> of "<name>_text_<digits>.dat"; the digits hold no "_text_", so the last one splits.
std::optional<std::string_view> text_file_owner(std::string_view file) {
  if (!file.ends_with(kTextFileEnd)) return std::nullopt;
  file.remove_suffix(kTextFileEnd.size());
  const std::size_t at = file.rfind(kTextFileMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = file.substr(at + kTextFileMark.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return file.substr(0, at);
}

// <name> of "<name>.db", "<name>.db-wal", "<name>.db-shm" or "<name>.db.new" (a store being
// created).
std::optional<std::string_view> store_file_owner(std::string_view file) {
  for (std::string_view side : {"-wal", "-shm", ".new"}) {
    if (file.ends_with(side)) {
      file.remove_suffix(side.size());
      break;
    }
  }
  if (!file.ends_with(kOverlayStoreExtension)) return std::nullopt;
  file.remove_suffix(kOverlayStoreExtension.size());
  if (file.empty()) return std::nullopt;
  return file;
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "remove " + path.string() + ": "));
  return {};
}

}  // namespace

std::optional<std::string> collection_of_entry(std::string_view area, std::string_view entry,
                                               bool directory) {
  if (!common::is_valid_utf8(entry)) return std::nullopt;
  std::optional<std::string_view> owner;
  if (area == "indexes") {
    if (directory) owner = entry;
  } else if (area == "text") {
    owner = directory ? std::optional(entry) : text_file_owner(entry);
  } else if (area == "overlays") {
    if (!directory) owner = store_file_owner(entry);
  }
  if (!owner || !check_collection_path_name(*owner)) return std::nullopt;
  return std::string(*owner);
}

std::vector<std::string> collections_with_files(const fs::path& data_dir) {
  std::set<std::string> names;
  for (std::string_view area : {"indexes", "text", "overlays"}) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / area, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      const bool directory = fs::is_directory(it->symlink_status(type_ec));
      if (type_ec) continue;
      if (auto owner = collection_of_entry(area, it->path().filename().string(), directory)) {
        names.insert(std::move(*owner));
      }
    }
  }
  return {names.begin(), names.end()};
}

Status remove_collection_manifest(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return st;
  const fs::path manifest = fs::path(segments_dir(data_dir.string(), name)) / "manifest.bin";
  std::error_code ec;
  fs::remove(manifest, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "remove " + manifest.string() + ": "));
  return {};
}

Status remove_collection_index_files(const fs::path& data_dir, std::string_view name) {
  if (auto st = remove_collection_manifest(data_dir, name); !st) return st;
  if (auto st = remove_tree(data_dir / "indexes" / name); !st) return st;
  const fs::path text = data_dir / "text";
  if (auto st = remove_tree(text / name); !st) return st;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(text, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (common::is_valid_utf8(file) && text_file_owner(file) == name) files.push_back(it->path());
  }
  for (const auto& file : files) {
    fs::remove(file, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "remove " + file.string() + ": "));
  }
  return {};
}

}  // namespace halvex::persistence
