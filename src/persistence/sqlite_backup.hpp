// A consistent copy of a SQLite database file (an overlay store) taken while it is in use.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace halvex::persistence {

// Copies the database at `source` into a new file `destination` (created 0600; it must not
// exist) with SQLite's online backup: the copy holds one committed state, whatever writers do
// meanwhile, and needs no -wal or -shm file beside it. Fails when `source` is not a database.
Status backup_sqlite_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

}  // namespace halvex::persistence
