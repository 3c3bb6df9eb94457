// copy_sqlite_file: raw copy of the database and its log, recovered and checked by SQLite.
#include "persistence/sqlite_backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace halvex::persistence {
namespace fs = std::filesystem;
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies `from` into a new file `to` (0600). A missing `from` with `optional` set is no error.
Status copy_raw(const fs::path& from, const fs::path& to, bool optional) {
  const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    if (optional && errno == ENOENT) return {};
    return fail(Error::from_errno(errno, "open " + from.string() + ": "));
  }
  const Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(Error::from_errno(errno, "create " + to.string() + ": "));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in.fd, buffer, sizeof(buffer));
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read " + from.string() + ": "));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, "write " + to.string() + ": "));
      }
      done += w;
    }
  }
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

void remove_copy(const fs::path& destination) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(with_suffix(destination, suffix), ec);
  }
}

// Opens the copy, recovers it, checks it and folds the log into the file. Empty: ok.
std::string recover_and_check(const fs::path& destination) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(destination.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string problem;
  auto check = [&](int code) {
    if (code != SQLITE_OK && problem.empty()) {
      problem = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    }
  };
  check(rc);
  if (problem.empty()) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr));
    if (problem.empty()) {
      if (sqlite3_step(stmt) != SQLITE_ROW) {
        problem = sqlite3_errmsg(db);
      } else {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (text == nullptr || std::string(text) != "ok") {
          problem = text != nullptr ? text : "quick_check failed";
        }
      }
    }
    sqlite3_finalize(stmt);
  }
  if (problem.empty())
    check(sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr));
  const int closed = sqlite3_close(db);
  if (problem.empty() && closed != SQLITE_OK) problem = sqlite3_errstr(closed);
  return problem;
}

}  // namespace

Status copy_sqlite_file(const fs::path& source, const fs::path& destination) {
  std::string problem;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The log first: frames it holds are never lost from the file copied after it, because
    // a checkpoint writes them into the file before the log is restarted.
    if (auto st = copy_raw(with_suffix(source, "-wal"), with_suffix(destination, "-wal"), true);
        !st) {
      remove_copy(destination);
      return st;
    }
    if (auto st = copy_raw(source, destination, false); !st) {
      remove_copy(destination);
      return st;
    }
    problem = recover_and_check(destination);
    if (problem.empty()) return {};
    remove_copy(destination);
  }
  return fail(ErrorKind::Io, "copy " + source.string() + ": " + problem);
}

}  // namespace halvex::persistence
