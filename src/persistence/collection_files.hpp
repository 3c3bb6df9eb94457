// The files a collection keeps under the data directory, each named after the collection:
//   indexes/<name>/                        its index (segments/manifest.bin names the segments)
//   text/<name>/, text/<name>_text_<n>.dat its spilled text columns
//   overlays/<name>.db, -wal, -shm         its overlay store
// Only collections.json says whether a name's files are a live collection's: the files of a
// name it does not list are what a dropped collection left when a kill cut their removal short.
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

// Removes indexes/<name>/segments/manifest.bin: once it is gone no load reads the segments
// left beside it. A missing manifest is not an error.
Status remove_collection_manifest(const std::filesystem::path& data_dir, std::string_view name);

// Removes the collection's index and text files: the manifest first, then indexes/<name>,
// text/<name> and the files text/<name>_text_<digits>.dat. Missing entries are not errors;
// the first failure stops the removal and is returned. The name is checked first
// (check_collection_path_name).
Status remove_collection_index_files(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace halvex::persistence
