// backup_sqlite_file over sqlite3_backup.
#include "persistence/sqlite_backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvex::persistence {
namespace {

struct Db {
  sqlite3* handle = nullptr;
  ~Db() { sqlite3_close(handle); }
};

Error sqlite_error(const std::string& what, sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{ErrorKind::Io, what + ": " + text, 0};
}

}  // namespace

Status backup_sqlite_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination) {
  // The file is created here with its final mode, so SQLite never creates it with a wider one.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "create " + destination.string() + ": "));
  ::close(fd);

  Db from, to;
  int rc = sqlite3_open_v2(source.c_str(), &from.handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error("open " + source.string(), from.handle, rc));
  rc = sqlite3_open_v2(destination.c_str(), &to.handle, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error("open " + destination.string(), to.handle, rc));
  sqlite3_busy_timeout(from.handle, 5000);

  sqlite3_backup* backup = sqlite3_backup_init(to.handle, "main", from.handle, "main");
  if (backup == nullptr) return fail(sqlite_error("backup " + source.string(), to.handle, 0));
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(sqlite_error("backup " + source.string(), to.handle, rc));
  // The copy inherits WAL mode; closing the last connection folds and removes its -wal file.
  rc = sqlite3_close(to.handle);
  to.handle = nullptr;
  if (rc != SQLITE_OK) return fail(Error{ErrorKind::Io, "close " + destination.string(), 0});
  return {};
}

}  // namespace halvex::persistence
