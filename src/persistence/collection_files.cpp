// The files of a collection by its name: which entries are whose, and their removal.
#include "persistence/collection_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/utf8.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/segment_generation.hpp"
#include "persistence/test_hold.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// The mark and the end frame the digits of a text file's name, so "docs_text_7.dat" splits into
// "docs" and "7".
constexpr std::string_view kTextFileMark = "_text_";
constexpr std::string_view kTextFileEnd = ".dat";

// <name> of "<name>_text_<digits>.dat"; the digits hold no "_text_", so the last one splits.
std::optional<std::string_view> text_file_owner(std::string_view file) {
  if (!file.ends_with(kTextFileEnd)) return std::nullopt;
  file.remove_suffix(kTextFileEnd.size());
  // Searching from the right keeps names that contain the mark themselves: "a_text_b_text_12.dat"
  // belongs to "a_text_b", not to "a".
  const std::size_t at = file.rfind(kTextFileMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = file.substr(at + kTextFileMark.size());
  // The empty check is needed because all_of holds for an empty range, which would let
  // "docs_text_.dat" through.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return file.substr(0, at);
}

// <name> of "<name>.db", "<name>.db-wal", "<name>.db-shm" or "<name>.db.new" (a store being
// created).
std::optional<std::string_view> store_file_owner(std::string_view file) {
  // At most one side suffix comes off before the store extension is required. "docs.db-wal"
  // becomes "docs.db" and then "docs", while "docs.db-wal.new" stops at "docs.db-wal" and has no
  // owner.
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

// These strings are both directory names under the data directory and the values
// collection_of_entry compares with. An area added here without a branch there would yield no
// owner for its entries.
constexpr std::array<std::string_view, 3> kAreas = {"indexes", "text", "overlays"};

// Creates `dir` (0700) unless it exists; a new one is synced into its parent.
Status ensure_directory(const fs::path& dir) {
  // Calling mkdir first and sorting out EEXIST afterwards leaves no gap between a check and the
  // creation. Only one level is created, so the parent has to exist already.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return fail(Error::from_errno(errno, "create " + dir.string() + ": "));
  }
  return common::file_io().fsync_dir(dir.parent_path().string());
}

// A path that does not exist counts as removed, so a removal that was interrupted can be run
// again.
Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "remove " + path.string() + ": "));
  return {};
}

}  // namespace

// Maps one directory entry to the collection that owns it, by the shape its area expects: a
// directory in indexes, a directory or text file in text, a store file in overlays. Everything
// else, an unknown area included, has no owner.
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
  // The name cut out of the entry must pass the same check as a name given by a caller, so the
  // result can be used in the other functions here.
  if (!owner || !check_collection_path_name(*owner)) return std::nullopt;
  return std::string(*owner);
}

// The set merges a collection found in several areas into one name and returns the names sorted.
// An area that is missing or cannot be listed just adds nothing more, unlike in
// move_collection_files_aside, which reports a failed listing.
std::vector<std::string> collections_with_files(const fs::path& data_dir) {
  std::set<std::string> names;
  for (std::string_view area : kAreas) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / area, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status does not follow links, so a link to a directory counts as a non-directory.
      const bool directory = fs::is_directory(it->symlink_status(type_ec));
      if (type_ec) continue;
      if (auto owner = collection_of_entry(area, it->path().filename().string(), directory)) {
        names.insert(std::move(*owner));
      }
    }
  }
  return {names.begin(), names.end()};
}

Status create_collection_directory(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return st;
  // The shared parent comes first, since ensure_directory creates a single level.
  if (auto st = ensure_directory(data_dir / "indexes"); !st) return st;
  return ensure_directory(data_dir / "indexes" / name);
}

Status remove_collection_manifest(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return st;
  const fs::path manifest = fs::path(segments_dir(data_dir.string(), name)) / "manifest.bin";
  std::error_code ec;
  // Removing a manifest that is not there sets no error, so this succeeds for a collection that
  // was never saved.
  fs::remove(manifest, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "remove " + manifest.string() + ": "));
  return {};
}

Status remove_collection_index_files(const fs::path& data_dir, std::string_view name) {
  // The manifest goes first: stopping after this step leaves no manifest that names partly removed
  // segment directories. The call also checks the name before it becomes part of a path that is
  // removed recursively.
  if (auto st = remove_collection_manifest(data_dir, name); !st) return st;
  if (auto st = remove_tree(data_dir / "indexes" / name); !st) return st;
  const fs::path text = data_dir / "text";
  if (auto st = remove_tree(text / name); !st) return st;
  // Paths are gathered before any is removed, because changing a directory during iteration leaves
  // it unspecified which entries are still seen.
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(text, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // Comparing the parsed owner, not a prefix, spares "a_text_b_text_1.dat" when "a" is removed.
    if (common::is_valid_utf8(file) && text_file_owner(file) == name) files.push_back(it->path());
  }
  for (const auto& file : files) {
    fs::remove(file, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "remove " + file.string() + ": "));
  }
  return {};
}

Status write_drop_record(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return st;
  const fs::path dir = data_dir / kDropRecordDir;
  if (auto st = ensure_directory(dir); !st) return st;
  // The file's name is the record; has_drop_record and recorded_drops never read its content.
  return common::write_file_atomic((dir / name).string(), fmt::format("{}\n", name));
}

Status remove_drop_record(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return st;
  const fs::path dir = data_dir / kDropRecordDir;
  const fs::path record = dir / name;
  if (::unlink(record.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::from_errno(errno, "remove " + record.string() + ": "));
  }
  // Syncing the directory keeps a removed record from coming back after a power loss.
  return common::file_io().fsync_dir(dir.string());
}

Result<bool> has_drop_record(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return fail(st.error());
  const fs::path record = data_dir / kDropRecordDir / name;
  struct stat st {};
  if (::lstat(record.c_str(), &st) == 0) return true;
  // ENOENT also covers a record directory that was never created. Other errors are returned, so
  // "no record" is not confused with "could not tell".
  if (errno == ENOENT) return false;
  return fail(Error::from_errno(errno, "stat " + record.string() + ": "));
}

std::vector<std::string> recorded_drops(const fs::path& data_dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / kDropRecordDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (common::is_valid_utf8(name) && check_collection_path_name(name)) names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Lists all entries of the collection, claims a new directory, then renames the entries into it.
// Returns that directory, or an empty path when there was nothing to move. A failure during the
// renames does not undo earlier ones; a repeated call moves what is left into another directory.
Result<fs::path> move_collection_files_aside(const fs::path& data_dir, std::string_view name) {
  if (auto st = check_collection_path_name(name); !st) return fail(st.error());
  struct Entry {
    std::string_view area;
    fs::path path;
  };
  // The list is complete before the first rename, so a failed listing leaves every file in its
  // place.
  std::vector<Entry> entries;
  for (std::string_view area : kAreas) {
    const fs::path dir = data_dir / area;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      const bool directory = fs::is_directory(it->symlink_status(type_ec));
      if (type_ec) {
        return fail(Error::from_errno(type_ec.value(), "stat " + it->path().string() + ": "));
      }
      if (collection_of_entry(area, it->path().filename().string(), directory) == name) {
        entries.push_back({area, it->path()});
      }
    }
    // A listing cut short could leave a file the next collection of the name would read.
    if (ec) return fail(Error::from_errno(ec.value(), "list " + dir.string() + ": "));
  }
  if (entries.empty()) return fs::path();

  const fs::path base = data_dir / kUnlistedDir;
  if (auto st = ensure_directory(base); !st) return fail(st.error());
  // Creating the directory claims it: an older move of the same second keeps its own.
  const std::string stem = fmt::format("{}-{}", name, common::unix_seconds());
  fs::path target = base / stem;
  // Tries the stem, then "docs-1700000000.1", ".2" and so on up to ".1000"; only EEXIST moves on
  // to the next name.
  for (int n = 1; ::mkdir(target.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 1000) {
      return fail(Error::from_errno(errno, "create " + target.string() + ": "));
    }
    target = base / fmt::format("{}.{}", stem, n);
  }
  // The claimed directory is made durable before entries move into it.
  if (auto st = common::file_io().fsync_dir(base.string()); !st) return fail(st.error());
  std::set<std::string_view> areas;
  for (const Entry& e : entries) {
    const fs::path area = target / e.area;
    // The insert succeeds once per area, so its subdirectory is created just before its first
    // entry. Separate subdirectories keep indexes/docs and text/docs from colliding.
    if (areas.insert(e.area).second && ::mkdir(area.c_str(), 0700) != 0) {
      return fail(Error::from_errno(errno, "create " + area.string() + ": "));
    }
    const fs::path to = area / e.path.filename();
    if (::rename(e.path.c_str(), to.c_str()) != 0) {
      return fail(Error::from_errno(errno, "rename " + e.path.string() + ": "));
    }
    // Test seam: a kill between two moves.
    if (&e == &entries.front()) {
      hold_while_file_names_step("HALVEX_TEST_HOLD_DROP_FILE", "moved aside in part",
                                 "halvex::persistence", "Moving aside held",
                                 {{"collection", std::string(name)}});
    }
  }
  if (auto st = common::file_io().fsync_dir(target.string()); !st) return fail(st.error());
  for (std::string_view area : areas) {
    // A rename changes two directories, so both the one that gained the entry and the one that
    // lost it are synced.
    for (const fs::path& dir : {target / area, data_dir / area}) {
      if (auto st = common::file_io().fsync_dir(dir.string()); !st) return fail(st.error());
    }
  }
  return target;
}

}  // namespace halvex::persistence
