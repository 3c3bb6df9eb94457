// The check of a collection name used as one component of a path under the data directory.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.hpp"

namespace halvex::persistence {

// The longest collection name every file named after it can take: a file name holds 255
// bytes, and the longest name made from a collection's is the overlay store's quarantined
// write-ahead log, "<name>.db-wal.corrupt-<10-digit seconds>.<n up to 1000>" (31 bytes more).
inline constexpr std::size_t kMaxCollectionNameBytes = 255 - 31;

// Passes a name that is not empty, at most `max_bytes` long, not "." or "..", and holds no
// '/', '\\' or NUL; anything else fails with ErrorKind::BadRequest "Invalid collection name
// `{name}`: not usable as a {usable_as}." (`usable_as`: "file name", "directory name").
Status check_path_name(std::string_view collection, std::size_t max_bytes,
                       std::string_view usable_as);

}  // namespace halvex::persistence
