// The snapshot copy of the data directory: where it may go and how it is built.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvex::services {

// Resolves both paths (working directory, ".." and the symbolic links of the parts that
// exist) and checks that the snapshot lies outside the data directory. BadRequest with
// "snapshot_path must be outside the data directory." for the data directory itself or a
// path inside it; BadRequest too for an empty path, a path that holds the data directory or
// a NUL, one too long for the file system ("snapshot_path is too long."), one below a file,
// and an existing file or directory the copy may not replace (see copy_data_dir_snapshot).
// Returns the resolved snapshot path.
Result<std::filesystem::path> resolve_snapshot_path(const std::filesystem::path& data_dir,
                                                    std::string_view snapshot_path);

// Copies `data_dir` to `target` (a path from resolve_snapshot_path): the copy is built in a
// temporary sibling directory (directories 0700, files 0600; `halvex.lock` at any depth,
// symbolic links and special files skipped; overlay stores copied with their write-ahead logs and
// recovered; the index files while the save locks of `collections` are held), synced, then renamed
// into place. collections.json is read once the save locks of every collection it names are
// held, and the copy holds those collections' files only: none of a collection dropped or
// created meanwhile. An existing `target` is replaced only when it is empty or an older snapshot
// (every entry a name the data directory holds too). On failure nothing is left behind and `target`
// is as it was. Errors are Io with the file-system message, or BadRequest for a `target` the copy
// may not replace or whose paths grow too long. While the copy is built,
// "<data_dir>/snapshot_temp/<pid>-<n>" (written atomically before the temporary directory is made,
// removed after the swap or the clean-up) names that directory, and is itself never copied.
Status copy_data_dir_snapshot(const std::filesystem::path& data_dir,
                              const std::filesystem::path& target,
                              const std::vector<std::string>& collections);

// At start-up, before anything is served: removes the temporary directories that snapshots
// cut short by a kill left behind, as their records in "<data_dir>/snapshot_temp" name them
// (WARN "Removed an unfinished snapshot's temporary directory", field `path`), and the
// records. A record that does not name such a directory (not absolute, not named as one,
// inside the data directory) is moved aside as "<record>.corrupt-<unix seconds>" with an
// ERROR event; one that cannot be read or whose directory cannot be removed stays for the
// next start (WARN).
void remove_abandoned_snapshot_temps(const std::filesystem::path& data_dir);

}  // namespace halvex::services
