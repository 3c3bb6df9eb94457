// A consistent copy of a SQLite database file (an overlay store) taken while it is in use.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace halvex::persistence {

// Copies the database at `source` (with its -wal file) into a new single file `destination`
// (0600; it must not exist). The overlay store keeps its database locked exclusively, so no
// second connection can read it: the files are copied as they are, the copy is opened on its
// own, recovered from its write-ahead log (which drops a commit still being written) and
// checked; a copy that fails the check (one taken across a checkpoint) is taken again, at
// most three times. The result holds one committed state and needs no -wal or -shm file.
Status copy_sqlite_file(const std::filesystem::path& source,
                        const std::filesystem::path& destination);

}  // namespace halvex::persistence
