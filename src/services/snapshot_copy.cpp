// The snapshot copy: path checks, the tree copy into a temporary sibling and the swap.
//
// Files are copied with copy_file_range (in-kernel, no user-space buffer) and made durable
// by one syncfs of the destination file system before the rename, instead of one fsync per
// file: a snapshot of many small index files would otherwise wait on every one of them.
#include "services/snapshot_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "collection/collection_checks.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "persistence/bundle_persist.hpp"
#include "persistence/collection_files.hpp"
#include "persistence/collection_list.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/registry_file.hpp"
#include "persistence/sqlite_backup.hpp"

namespace halvex::services {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLockFile = "halvex.lock";
constexpr std::string_view kOutside = "snapshot_path must be outside the data directory.";
constexpr std::string_view kTooLong = "snapshot_path is too long.";
// The temporary sibling is ".<name>.snapshot-<pid>-<counter>": at most 39 bytes besides the
// name (a 7-digit pid, a 20-digit counter).
constexpr std::size_t kTempNameExtra = 39;
// The events keep the target they had when this lived among the routes.
constexpr std::string_view kTarget = "halvex::server::routes";
// One file per snapshot being built, holding the absolute path of its temporary directory:
// the copy is made outside the data directory, so a start after a kill finds it here.
constexpr std::string_view kPendingDir = "snapshot_temp";
// The most a record can hold: a path within PATH_MAX.
constexpr std::size_t kMaxRecordBytes = 4096;
// Rounds of taking the save locks again for collections created while a snapshot starts;
// past them the copy goes on with the locks it holds.
constexpr int kListRounds = 3;

// Test seam: HALVEX_TEST_SNAPSHOT_STALL=1 holds a snapshot for up to 60 s once its copy is
// built, before it is moved into place, so that a test can kill the process meanwhile.
void stall_for_tests() {
  static const bool stall = [] {
    const char* v = std::getenv("HALVEX_TEST_SNAPSHOT_STALL");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (stall) std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Whether `name` is what copy_data_dir_snapshot names a temporary directory:
// ".<target name>.snapshot-<pid>-<n>".
bool is_temp_name(std::string_view name) {
  const auto at = name.rfind(".snapshot-");
  if (name.size() < 2 || name.front() != '.' || at == std::string_view::npos || at < 2) {
    return false;
  }
  std::string_view rest = name.substr(at + std::string_view(".snapshot-").size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
}

Error io_error(int err, const fs::path& path, std::string_view what) {
  return Error::from_errno(err, fmt::format("{} {}: ", what, path.string()));
}

Error io_error(const std::error_code& ec, const fs::path& path, std::string_view what) {
  return Error{ErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), ec.message()), 0};
}

// True when `inner` equals `outer` or lies below it (both resolved).
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status copy_file_contents(const fs::path& from, const fs::path& to) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(io_error(errno, from, "open"));
  const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(io_error(errno, to, "create"));
  bool in_kernel = true;
  while (true) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      char buffer[1 << 16];
      n = ::read(in.fd, buffer, sizeof(buffer));
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(io_error(errno, to, "write"));
        }
        done += w;
      }
    }
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, from, "copy"));
    }
  }
}

// The temporary file of a whole-file write ("<name>.<n>.tmp"): renamed over its target or
// removed at any moment, never part of the data, so never copied.
bool is_write_temporary(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_overlay_side_file(std::string_view name) {
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
}

// The collections a snapshot holds: collections.json as read while the save locks of every
// collection it names were held, and those names. `listed` is nullopt when the list does not
// read (every file is then copied, as it stands).
struct SnapshotList {
  std::optional<std::string> text;  // nullopt: there was no collections.json
  std::optional<std::set<std::string>> listed;
};

// Whether `entry` of the area `area` ("indexes", "text", "overlays") is, as a file or as a
// directory, a file of a collection the snapshot's list does not name: a dropped collection's,
// or one created after the list was read. Such files are left out, decided by the name alone,
// since a dropped collection's clean-up may remove them before they could be looked at.
bool unlisted_collection_file(const SnapshotList& list, std::string_view area,
                              std::string_view entry) {
  if (!list.listed) return false;
  for (bool directory : {false, true}) {
    auto owner = persistence::collection_of_entry(area, entry, directory);
    if (owner && collection::is_valid_collection_name(*owner) && !list.listed->contains(*owner)) {
      return true;
    }
  }
  return false;
}

// Copies the entries of `from` into the existing directory `to`. `overlays`: `from` is the
// overlay store directory, whose databases are copied by online backup. `area`: for a
// directory of the data directory itself, its name, whose files of collections `list` does not
// name are left out.
Status copy_tree(const fs::path& from, const fs::path& to, bool overlays,
                 const SnapshotList* list = nullptr, std::string_view area = {}) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail(io_error(ec, from, "list"));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& source = it->path();
    const std::string name = source.filename().string();
    if (name == kLockFile || is_write_temporary(name)) continue;
    if (list != nullptr && unlisted_collection_file(*list, area, name)) continue;
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_error(ec, source, "stat"));
    const fs::path dest = to / source.filename();
    if (fs::is_directory(st)) {
      if (::mkdir(dest.c_str(), 0700) != 0) return fail(io_error(errno, dest, "create"));
      if (auto copied = copy_tree(source, dest, false); !copied) return copied;
    } else if (fs::is_regular_file(st)) {
      if (overlays && is_overlay_side_file(name)) continue;
      const bool database = overlays && name.ends_with(persistence::kOverlayStoreExtension);
      auto copied =
          database ? persistence::copy_sqlite_file(source, dest) : copy_file_contents(source, dest);
      if (!copied) return copied;
    }
    // Symbolic links and special files are not part of a data directory: skipped.
  }
  if (ec) return fail(io_error(ec, from, "list"));
  return {};
}

// An existing target may be replaced when it is empty or holds only names the data directory
// holds too (and no lock file: a live data directory is never replaced); anything else is
// the client's choice of path (BadRequest).
Status check_replaceable(const fs::path& data_dir, const fs::path& target) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec == std::errc::no_such_file_or_directory || !fs::exists(st)) return {};
  if (ec) return fail(io_error(ec, target, "stat"));
  if (!fs::is_directory(st)) {
    return fail(ErrorKind::BadRequest,
                fmt::format("snapshot_path {} exists and is not a directory.", target.string()));
  }
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    std::error_code exists_ec;
    if (name == kLockFile || !fs::exists(fs::symlink_status(data_dir / name, exists_ec))) {
      return fail(
          ErrorKind::BadRequest,
          fmt::format("snapshot_path {} exists and is not a snapshot of the data directory.",
                      target.string()));
    }
  }
  if (ec) return fail(io_error(ec, target, "list"));
  return {};
}

Status sync_directory(const fs::path& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) return fail(io_error(errno, dir, "sync"));
  return {};
}

// collections.json as it stands; nullopt text when there is none.
Result<SnapshotList> read_snapshot_list(const fs::path& data_dir) {
  const fs::path path = data_dir / persistence::kCollectionListFile.file_name;
  SnapshotList list;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    list.listed.emplace();
    return list;
  }
  auto text = common::read_file(path.string());
  if (!text) return fail(text.error());
  if (auto names = persistence::collection_list_names(*text)) {
    list.listed.emplace(names->begin(), names->end());
  }
  list.text = std::move(*text);
  return list;
}

// Builds the copy in `temp` and swaps it into `target`.
Status build_and_swap(const fs::path& data_dir, const fs::path& temp, const fs::path& target,
                      const std::vector<std::string>& collections) {
  if (::mkdir(temp.c_str(), 0700) != 0) return fail(io_error(errno, temp, "create"));
  {
    // Saves write and prune index files, and a drop's clean-up removes them; none runs while
    // the copy reads them. Sorted, so two snapshots never take the locks in different orders.
    std::set<std::string> names(collections.begin(), collections.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    // The list is read once the locks of every collection it names are held (a collection
    // created since `collections` was taken adds a round): the copy then holds those
    // collections' files as the list's moment left them, and no other collection's.
    SnapshotList list;
    for (int round = 0;; ++round) {
      locks.clear();
      for (const auto& name : names) locks.emplace_back(persistence::bundle_save_lock(name));
      auto read = read_snapshot_list(data_dir);
      if (!read) return fail(read.error());
      list = std::move(*read);
      if (!list.listed || round == kListRounds ||
          std::includes(names.begin(), names.end(), list.listed->begin(), list.listed->end())) {
        break;
      }
      names.insert(list.listed->begin(), list.listed->end());
    }
    if (list.text) {
      common::AtomicWriteOptions secret;
      secret.secret = true;
      const fs::path dest = temp / persistence::kCollectionListFile.file_name;
      if (auto st = common::write_file_atomic(dest.string(), *list.text, secret); !st) return st;
    }

    std::error_code ec;
    fs::directory_iterator it(data_dir, ec);
    if (ec) return fail(io_error(ec, data_dir, "list"));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const fs::path source = it->path();
      const std::string name = source.filename().string();
      if (name == kLockFile || name == kPendingDir || is_write_temporary(name) ||
          name == persistence::kCollectionListFile.file_name) {
        continue;
      }
      const fs::file_status st = it->symlink_status(ec);
      if (ec) return fail(io_error(ec, source, "stat"));
      const fs::path dest = temp / source.filename();
      if (fs::is_directory(st)) {
        if (::mkdir(dest.c_str(), 0700) != 0) return fail(io_error(errno, dest, "create"));
        if (auto copied = copy_tree(source, dest, name == "overlays", &list, name); !copied) {
          return copied;
        }
      } else if (fs::is_regular_file(st)) {
        if (auto copied = copy_file_contents(source, dest); !copied) return copied;
      }
    }
    if (ec) return fail(io_error(ec, data_dir, "list"));
  }
  {
    const Fd fd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || ::syncfs(fd.fd) != 0) return fail(io_error(errno, temp, "sync"));
  }
  stall_for_tests();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    // One atomic exchange: readers of `target` see the old snapshot or the new one.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      return fail(io_error(errno, target, "replace"));
    }
    fs::remove_all(temp, ec);  // now the older snapshot
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(io_error(errno, target, "rename to"));
  }
  return sync_directory(target.parent_path());
}

}  // namespace

Result<fs::path> resolve_snapshot_path(const fs::path& data_dir, std::string_view snapshot_path) {
  if (snapshot_path.empty()) {
    return fail(ErrorKind::BadRequest, "snapshot_path must name a directory.");
  }
  if (snapshot_path.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::BadRequest, "snapshot_path must not hold a NUL character.");
  }
  if (snapshot_path.size() >= PATH_MAX) return fail(ErrorKind::BadRequest, std::string(kTooLong));
  std::error_code ec;
  const fs::path data = fs::weakly_canonical(fs::absolute(data_dir, ec), ec);
  if (ec) return fail(io_error(ec, data_dir, "resolve"));
  const fs::path snap = fs::weakly_canonical(fs::absolute(fs::path(snapshot_path), ec), ec);
  if (ec == std::errc::filename_too_long) {
    return fail(ErrorKind::BadRequest, std::string(kTooLong));
  }
  if (ec == std::errc::not_a_directory) {
    return fail(ErrorKind::BadRequest,
                fmt::format("snapshot_path {}: a part of it is not a directory.", snapshot_path));
  }
  if (ec) return fail(io_error(ec, fs::path(snapshot_path), "resolve"));
  if (is_within(snap, data)) return fail(ErrorKind::BadRequest, std::string(kOutside));
  if (is_within(data, snap)) {
    return fail(ErrorKind::BadRequest, "snapshot_path must not contain the data directory.");
  }
  // Every part must fit a file name, the last one with the temporary sibling's additions,
  // and the whole a path.
  if (snap.native().size() >= PATH_MAX) return fail(ErrorKind::BadRequest, std::string(kTooLong));
  for (const fs::path& part : snap) {
    if (part.native().size() > NAME_MAX) {
      return fail(ErrorKind::BadRequest, std::string(kTooLong));
    }
  }
  if (snap.filename().native().size() + kTempNameExtra > NAME_MAX) {
    return fail(ErrorKind::BadRequest, std::string(kTooLong));
  }
  if (auto ok = check_replaceable(data, snap); !ok) return fail(ok.error());
  return snap;
}

Status copy_data_dir_snapshot(const fs::path& data_dir, const fs::path& target,
                              const std::vector<std::string>& collections) {
  static std::atomic<std::uint64_t> counter{0};
  if (auto ok = check_replaceable(data_dir, target); !ok) return ok;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec == std::errc::filename_too_long) return fail(ErrorKind::BadRequest, std::string(kTooLong));
  if (ec == std::errc::not_a_directory) {
    return fail(ErrorKind::BadRequest,
                fmt::format("snapshot_path {}: a part of it is not a directory.", target.string()));
  }
  if (ec) return fail(io_error(ec, parent, "create"));
  const std::uint64_t n = counter.fetch_add(1);
  const fs::path temp =
      parent / fmt::format(".{}.snapshot-{}-{}", target.filename().string(), ::getpid(), n);
  // Recorded before it exists, so a kill at any later point leaves it to the next start.
  const fs::path pending = data_dir / kPendingDir;
  const fs::path record = pending / fmt::format("{}-{}", ::getpid(), n);
  if (::mkdir(pending.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(io_error(errno, pending, "create"));
  }
  if (auto st = common::write_file_atomic(record.string(), temp.string()); !st) return st;
  auto built = build_and_swap(data_dir, temp, target, collections);
  fs::remove(record, ec);
  if (!built) {
    fs::remove_all(temp, ec);
    // The data directory's files fit their own paths: one that does not fit below `target`
    // is the length of the path the client chose.
    if (built.error().os_error == ENAMETOOLONG) {
      return fail(ErrorKind::BadRequest,
                  "snapshot_path is too long for the data directory's files.");
    }
  }
  return built;
}

void remove_abandoned_snapshot_temps(const fs::path& data_dir) {
  const fs::path pending = data_dir / kPendingDir;
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
    const bool set_aside = it->path().filename().string().find(".corrupt-") != std::string::npos;
    if (!set_aside && it->is_regular_file(ec)) records.push_back(it->path());
  }
  for (const fs::path& record : records) {
    // The record's own shape is checked before anything it names is removed: a path that is
    // not absolute, not named as a temporary directory, or inside the data directory is not
    // one this server made.
    auto text = common::read_file(record.string());
    std::optional<fs::path> temp;
    if (text && !text->empty() && text->size() <= kMaxRecordBytes &&
        text->find('\0') == std::string::npos) {
      fs::path named(*text);
      std::error_code resolve_ec;
      const fs::path data = fs::weakly_canonical(fs::absolute(data_dir, resolve_ec), resolve_ec);
      if (named.is_absolute() && is_temp_name(named.filename().string()) && !resolve_ec &&
          !is_within(named.lexically_normal(), data)) {
        temp = named.lexically_normal();
      }
    } else if (!text) {
      log::warn(kTarget, "Failed to read a snapshot's record",
                {{"path", record.string()}, {"error", text.error().message}});
      continue;  // left for a later start
    }
    if (!temp) {
      auto moved = persistence::quarantine_file(record);
      log::error(kTarget, "Moved an unreadable snapshot record aside",
                 {{"path", record.string()},
                  {"moved_to", moved ? *moved : std::string()},
                  {"error", moved ? std::string("not a snapshot's temporary directory")
                                  : moved.error().message}});
      continue;
    }
    std::error_code remove_ec;
    const fs::file_status st = fs::symlink_status(*temp, remove_ec);
    if (fs::is_directory(st)) {
      fs::remove_all(*temp, remove_ec);
      if (remove_ec) {
        log::warn(kTarget, "Failed to remove an unfinished snapshot's temporary directory",
                  {{"path", temp->string()}, {"error", remove_ec.message()}});
        continue;  // the record stays: the next start tries again
      }
      log::warn(kTarget, "Removed an unfinished snapshot's temporary directory",
                {{"path", temp->string()}});
    }
    fs::remove(record, remove_ec);
  }
}

}  // namespace halvex::services
