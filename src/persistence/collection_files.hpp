// The files a collection keeps under the data directory, each named after the collection:
//   indexes/<name>/                        its index (segments/manifest.bin names the segments)
//   text/<name>/, text/<name>_text_<n>.dat its spilled text columns
//   overlays/<name>.db, -wal, -shm         its overlay store
//   dropped/<name>                         the record of a drop whose files are not all gone
//   unlisted/<name>-<unix seconds>/<area>/ files of a name no list held, moved aside
// Only collections.json says whether a name's files are a live collection's, and only a drop
// record lets them be removed: the files of a name the list merely does not hold are kept
// (a list moved aside or lost names them again once it is put back).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvex::persistence {

// The collection that `entry`, a name directly inside `<data_dir>/<area>`, belongs to, or
// nullopt when it is no collection's file. `directory`: whether the entry is a directory. In
// "indexes" and "text" a directory is the collection of its name; in "text" a file
// "<name>_text_<digits>.dat" is <name>'s; in "overlays" the files "<name>.db", "<name>.db-wal"
// and "<name>.db-shm". Names that are not valid UTF-8, files moved aside, temporary files and
// any other area are nobody's.
std::optional<std::string> collection_of_entry(std::string_view area, std::string_view entry,
                                               bool directory);

// Every name that owns an entry under the data directory, sorted, each once. An area that
// cannot be listed (missing, or an environment error) counts as empty.
std::vector<std::string> collections_with_files(const std::filesystem::path& data_dir);

// Creates indexes/<name>/ (and indexes/) unless it exists: a collection's directory from its
// creation on, before it has any index file. The name is checked first.
Status create_collection_directory(const std::filesystem::path& data_dir, std::string_view name);

// Removes indexes/<name>/segments/manifest.bin: once it is gone no load reads the segments
// left beside it. A missing manifest is not an error.
Status remove_collection_manifest(const std::filesystem::path& data_dir, std::string_view name);

// Removes the collection's index and text files: the manifest first, then indexes/<name>,
// text/<name> and the files text/<name>_text_<digits>.dat. Missing entries are not errors;
// the first failure stops the removal and is returned. The name is checked first
// (check_collection_path_name).
Status remove_collection_index_files(const std::filesystem::path& data_dir, std::string_view name);

// The drop records' directory under the data directory, and the directory unlisted files are
// moved aside into.
inline constexpr std::string_view kDropRecordDir = "dropped";
inline constexpr std::string_view kUnlistedDir = "unlisted";

// Records the drop of `name` as "<data_dir>/dropped/<name>" (written atomically; the directory
// created 0700 and its parent synced when new), once collections.json no longer lists it.
Status write_drop_record(const std::filesystem::path& data_dir, std::string_view name);

// Removes the drop record of `name` and syncs its directory. A missing record is not an error.
Status remove_drop_record(const std::filesystem::path& data_dir, std::string_view name);

// Whether a drop of `name` is recorded; an error other than a missing record is returned.
Result<bool> has_drop_record(const std::filesystem::path& data_dir, std::string_view name);

// Every name with a drop record, sorted. Names not usable as a path component are left out
// (temporary files are not collection names; the caller checks that); a directory that
// cannot be listed counts as empty.
std::vector<std::string> recorded_drops(const std::filesystem::path& data_dir);

// Moves every entry `name` owns (collection_of_entry) out of the areas into
// "<data_dir>/unlisted/<name>-<unix seconds>[.<n>]/<area>/", syncing the directories on both
// sides. Nothing is removed. An area that cannot be listed (other than a missing one) or a
// failed move stops it and is returned, what was moved staying moved. The directory the
// entries went to (empty path when `name` owned nothing). Test seam: while the file that
// HALVEX_TEST_HOLD_DROP_FILE names holds "moved aside in part", it waits after the first move,
// logging "Moving aside held".
Result<std::filesystem::path> move_collection_files_aside(const std::filesystem::path& data_dir,
                                                          std::string_view name);

}  // namespace halvex::persistence
