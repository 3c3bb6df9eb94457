// The overlay store on SQLite.
#include "persistence/overlay_store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/overlay_layout.hpp"
#include "persistence/path_name.hpp"
#include "persistence/registry_file.hpp"
#include "persistence/test_hold.hpp"
#include "schema/field_mapping.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

// Exclusive locking makes the first write take the file's lock for the handle's lifetime
// (and keeps the WAL index in memory, so there is no -shm file); the empty exclusive
// transaction takes that lock now, so a second handle fails here at once (busy timeout 0).
constexpr const char* kSetup =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "BEGIN EXCLUSIVE;"
    "COMMIT;";

// The four tables share the shape (id BLOB PRIMARY KEY, doc BLOB) that check_table_shape demands
// on open, so a change to these statements needs the same change there. WITHOUT ROWID keeps the
// rows in the primary key's own tree, and BLOB keys compare byte by byte, which gives read_all its
// ascending order.
constexpr const char* kCreateDocs =
    "CREATE TABLE IF NOT EXISTS overlay_docs(id BLOB PRIMARY KEY NOT NULL, doc BLOB NOT NULL) "
    "WITHOUT ROWID";
constexpr const char* kCreateTombstones =
    "CREATE TABLE IF NOT EXISTS tombstones(id BLOB PRIMARY KEY NOT NULL, doc BLOB NOT NULL) "
    "WITHOUT ROWID";
constexpr const char* kCreateMeta =
    "CREATE TABLE IF NOT EXISTS overlay_meta(id BLOB PRIMARY KEY NOT NULL, doc BLOB NOT NULL) "
    "WITHOUT ROWID";
// Written by flush and settle_recovery but not read by read_all, so a document moved here stays
// out of the rebuilt overlay.
constexpr const char* kCreateQuarantine =
    "CREATE TABLE IF NOT EXISTS overlay_quarantine(id BLOB PRIMARY KEY NOT NULL, doc BLOB NOT "
    "NULL) WITHOUT ROWID";
// The overlay_meta row that holds the encoded field layout: flush and settle_recovery write it,
// and read_layout reads it on open.
constexpr std::string_view kLayoutKey = "layout";

// SQLite keeps the primary code in the low 8 bits of an extended one. The extended code 267
// (SQLITE_CORRUPT_VTAB), for example, is 256 + 11 and masks to 11, SQLITE_CORRUPT.
bool is_corrupt(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The outcome of an open: a live handle, or a null `db` with the code and message that say why.
// OverlayStore::open decides by the code whether to move the file aside.
struct Opened {
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  std::string message;
};

// A new store is made under "<store>.new" and renamed into place once its header is written,
// so no file under the store's own name ever lacks its header: an empty one has lost its
// contents. A creation cut short leaves only the ".new" file, which never held a document.
constexpr std::string_view kCreatingSuffix = ".new";
// The header write keeps its journal in memory, so no file is made beside the new one (a name
// at the 244-byte limit stays within 255 bytes), and records WAL mode, which the open keeps.
constexpr const char* kCreateSetup =
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=MEMORY;"
    "PRAGMA journal_mode=WAL;";

fs::path creating_path(const fs::path& path) {
  fs::path out = path;
  out += kCreatingSuffix;
  return out;
}

// Writes a new, empty store at `path`, which does not exist: the header into the ".new" file
// (synced by SQLite), then the rename and the directory's sync. Errors: the database's or the
// file system's message; nothing is left under either name then.
Status create_store_file(const fs::path& path) {
  const fs::path creating = creating_path(path);
  // The set-up makes no file beside it, so the file alone is what a creation cut short left.
  std::error_code removed;
  fs::remove(creating, removed);
  if (removed) {
    return fail(Error::from_errno(removed.value(), "remove " + creating.string() + ": "));
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(creating.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  hold_while_file_exists("HALVEX_TEST_HOLD_STORE_CREATE_FILE", kOverlayLogTarget,
                         "Overlay store creation held", {{"path", creating.string()}});
  // The switch to WAL is what writes the header into the still empty file; sqlite3_open_v2 alone
  // writes nothing.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateSetup, nullptr, nullptr, nullptr);
  std::string message;
  if (rc != SQLITE_OK) message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // A failed close counts as a failed creation, because the file must be finished before it takes
  // the store's name. An earlier error keeps its own message.
  if (const int closed = sqlite3_close(db); rc == SQLITE_OK && closed != SQLITE_OK) {
    rc = closed;
    message = sqlite3_errstr(closed);
  }
  Status done = rc == SQLITE_OK ? common::file_io().rename(creating.string(), path.string())
                                : fail(ErrorKind::Other, message);
  if (!done) {
    std::error_code ec;
    fs::remove(creating, ec);
    return done;
  }
  // The new name is an entry of the directory, so without this sync a power loss could undo the
  // rename although the file itself was synced.
  return common::file_io().fsync_dir(path.parent_path().string());
}

Opened open_database(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return {nullptr, rc, std::move(message)};
  }
  return {db, rc, {}};
}

// Owns one prepared statement and finalizes it at the end of its scope. That has to come before
// the database handle closes, since sqlite3_close refuses a handle with open statements. Copying
// is disabled because two owners would finalize the same statement twice.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds the key (and a value; empty for none) and runs the statement to its end.
  int run(std::string_view key, std::span<const std::uint8_t> value = {}) {
    sqlite3_reset(stmt_);
    // A non-null pointer keeps an empty key an empty BLOB rather than NULL.
    static const char kEmpty = 0;
    // With SQLITE_STATIC, SQLite keeps the pointer instead of copying the bytes, so key and value
    // must stay alive until the step below. They do, because the statement runs within this call.
    sqlite3_bind_blob(stmt_, 1, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
                      SQLITE_STATIC);
    if (sqlite3_bind_parameter_count(stmt_) >= 2) {
      if (value.empty()) {
        // A null BLOB pointer would bind NULL and violate the column's NOT NULL, while a zeroblob
        // of length 0 binds an empty BLOB. Tombstones, which have no value, take this path.
        sqlite3_bind_zeroblob(stmt_, 2, 0);
      } else {
        sqlite3_bind_blob(stmt_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      }
    }
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    // The statements run here return no rows, so one step ends them with SQLITE_DONE, which
    // becomes SQLITE_OK. A returned row would count as a failure.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Gives a SQLite failure the kind that callers act on: InvalidData lets open or recover_overlay
// move the file aside and start anew, while Other leaves it in place. The text is the handle's
// latest message, so this must run before another call on that handle replaces it.
Error store_error(std::string_view statement, sqlite3* db, int rc) {
  return Error{is_corrupt(rc) ? ErrorKind::InvalidData : ErrorKind::Other,
               fmt::format("{}: {}", statement, sqlite3_errmsg(db)), 0};
}

// Whether a table the store writes, when present, can serve its statements: a table (not a
// view) whose columns are exactly `id`, declared BLOB and the only primary-key column, then
// `doc`. Anything else (columns renamed, dropped or added) is a damaged store: InvalidData, as
// is a schema SQLite cannot parse; other database errors are ErrorKind::Other.
Status check_table_shape(sqlite3* db, const char* table) {
  auto damaged = [&](std::string_view what) {
    return fail(ErrorKind::InvalidData, fmt::format("table {}: {}", table, what));
  };
  auto read_failed = [&](int rc) {
    return fail(store_error("Failed to read overlay store schema", db, rc));
  };
  Statement kind(db, "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = ?1");
  if (!kind.ok()) return read_failed(sqlite3_errcode(db));
  sqlite3_bind_text(kind.get(), 1, table, -1, SQLITE_STATIC);
  int rc = sqlite3_step(kind.get());
  if (rc == SQLITE_DONE) return {};  // never written
  if (rc != SQLITE_ROW) return read_failed(rc);
  const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 0));
  if (type == nullptr || std::string_view(type) != "table") {
    return damaged(fmt::format("a {} instead of a table", type == nullptr ? "?" : type));
  }

  // One row comes back per column, in declaration order. pk is the column's 1-based place in the
  // primary key, or 0 outside it.
  Statement columns(db, "SELECT name, type, pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!columns.ok()) return read_failed(sqlite3_errcode(db));
  sqlite3_bind_text(columns.get(), 1, table, -1, SQLITE_STATIC);
  std::vector<std::string> found;
  bool fits = true;
  while ((rc = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
    const auto* declared = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 1));
    const int pk = sqlite3_column_int(columns.get(), 2);
    found.emplace_back(name == nullptr ? "" : name);
    const std::size_t i = found.size() - 1;
    if (i == 0) {
      // pk == 1 also holds for the first column of a composite key; the pk == 0 test on the second
      // column rules that out.
      fits = fits && found[0] == "id" && pk == 1 && declared != nullptr &&
             std::string_view(declared) == "BLOB";
    } else {
      // With columns (id, doc, extra) the third has i == 2 and clears `fits`. A lone `id` leaves
      // `fits` true and is caught by the size test after the loop.
      fits = fits && i == 1 && found[1] == "doc" && pk == 0;
    }
  }
  if (rc != SQLITE_DONE) return read_failed(rc);
  if (!fits || found.size() != 2) {
    return damaged(
        fmt::format("columns ({}), expected (id BLOB PRIMARY KEY, doc)", fmt::join(found, ", ")));
  }
  return {};
}

Status check_schema(sqlite3* db) {
  for (const char* table : {"overlay_docs", "tombstones", "overlay_meta", "overlay_quarantine"}) {
    if (auto st = check_table_shape(db, table); !st) return st;
  }
  return {};
}

// The layout the store records, nullopt for none. A layout row that does not read is a damaged
// store (InvalidData); other database errors are ErrorKind::Other.
Result<std::optional<std::vector<schema::FieldDef>>> read_layout(sqlite3* db) {
  auto read_failed = [&](int rc) {
    return fail(store_error("Failed to read overlay store layout", db, rc));
  };
  // The table is looked up first because preparing a SELECT on a missing table fails, and a store
  // without a recorded layout must read as nullopt, not as an error.
  Statement exists(db,
                   "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'overlay_meta'");
  if (!exists.ok()) return read_failed(sqlite3_errcode(db));
  int rc = sqlite3_step(exists.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return read_failed(rc);
  Statement row(db, "SELECT doc FROM overlay_meta WHERE id = ?1");
  if (!row.ok()) return read_failed(sqlite3_errcode(db));
  sqlite3_bind_blob(row.get(), 1, kLayoutKey.data(), static_cast<int>(kLayoutKey.size()),
                    SQLITE_STATIC);
  rc = sqlite3_step(row.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return read_failed(rc);
  const auto* value = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.get(), 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row.get(), 0));
  // SQLite returns a null pointer for an empty BLOB, so the size decides. The decoder refuses the
  // empty record, which makes an empty layout row a damaged store.
  auto fields = decode_field_layout(size == 0 ? Bytes() : Bytes(value, size));
  if (!fields) return fail(fields.error());
  return std::optional(std::move(*fields));
}

}  // namespace

// Callers close their handle first, so SQLite no longer uses the files being moved. The WAL goes
// along because it would otherwise lie beside the new store made under the same name.
Result<std::string> quarantine_overlay_store(const fs::path& path) {
  auto moved = quarantine_file(path);
  if (!moved) return moved;
  fs::path wal = path;
  wal += "-wal";
  std::error_code ec;
  if (fs::exists(wal, ec)) (void)quarantine_file(wal);
  return moved;
}

// The journal suffix has 11 characters, and 244 + 11 = 255. The suffixes ".db-wal" and ".db.new"
// have 7 and need less.
Status check_overlay_store_name(std::string_view collection) {
  // 244: "<name>.db-journal" stays within the 255 bytes of a file name.
  return check_path_name(collection, 244, "file name");
}

Result<fs::path> overlay_store_path(const fs::path& data_dir, std::string_view collection) {
  if (auto st = check_overlay_store_name(collection); !st) return fail(st.error());
  std::string file(collection);
  file += kOverlayStoreExtension;
  return data_dir / "overlays" / file;
}

Status remove_overlay_store(const fs::path& data_dir, std::string_view collection) {
  auto path = overlay_store_path(data_dir, collection);
  if (!path) return fail(path.error());
  // The empty suffix stands for the store file itself. A file that does not exist is no error for
  // fs::remove, so removing a store twice, or one that was never created, succeeds.
  for (std::string_view suffix :
       {std::string_view(), std::string_view("-wal"), std::string_view("-shm"), kCreatingSuffix}) {
    fs::path file = *path;
    file += suffix;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(Error::from_errno(ec.value(), "remove " + file.string() + ": "));
  }
  return {};
}

OverlayStore::OverlayStore(sqlite3* db, std::string collection, fs::path path,
                           std::optional<std::vector<schema::FieldDef>> layout)
    : db_(db), collection_(std::move(collection)), path_(std::move(path)) {
  // The layout is kept twice, as bytes for comparing and as fields for decoding, and the two must
  // change together. An unset layout_bytes_ means that the store records no layout.
  if (layout) {
    layout_bytes_ = encode_field_layout(*layout);
    layout_fields_ = std::move(*layout);
  }
}

// Closing gives up the exclusive file lock, so the same store can be opened again only once the
// last shared_ptr to this object is gone.
OverlayStore::~OverlayStore() { sqlite3_close(db_); }

// Leads from a collection's name to a locked and checked store: an empty file is moved aside, a
// missing one is created, and a damaged one is moved aside and replaced once. If the replacement
// does not open either, the call fails rather than trying again.
Result<std::shared_ptr<OverlayStore>> OverlayStore::open(const fs::path& data_dir,
                                                         std::string_view collection) {
  auto path = overlay_store_path(data_dir, collection);
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) {
    return fail(Error::from_errno(ec.value(), "create directory " + path->parent_path().string() +
                                                  ": "));
  }
  const std::string path_text = path->string();
  // A store is created whole (create_store_file), so a store file is never empty: an empty one
  // lost its contents (a truncation) and is damaged, not new.
  if (fs::is_regular_file(*path, ec) && fs::file_size(*path, ec) == 0 && !ec) {
    // SQLite takes a file of zero bytes for a new database and would open it without complaint, so
    // the loss would pass unnoticed without this test.
    auto moved = quarantine_overlay_store(*path);
    if (!moved) {
      return fail(ErrorKind::Other, fmt::format("Failed to open overlay store {}: {}", path_text,
                                                moved.error().message));
    }
    log::error(kOverlayLogTarget, "Moved empty overlay store aside; its documents are lost",
               {{"collection", collection}, {"path", path_text}, {"moved_to", *moved}});
  }
  ec.clear();
  Opened opened;
  std::optional<std::vector<schema::FieldDef>> layout;
  // A store whose tables are not the ones the writes create, or whose layout does not read, is
  // damaged like a corrupt file: read as it is, it would serve nothing and refuse every write.
  auto check_opened = [&] {
    if (opened.db != nullptr) {
      // The shape is checked first because read_layout selects overlay_meta's columns by name, and
      // its statement prepares only if they exist.
      Status shape = check_schema(opened.db);
      if (shape) {
        auto read = read_layout(opened.db);
        if (read) {
          layout = std::move(*read);
          return;
        }
        shape = fail(read.error());
      }
      // The statements of both checks are finalized by now, so the handle really closes and the
      // file can be moved.
      sqlite3_close(opened.db);
      const bool damaged = shape.error().kind == ErrorKind::InvalidData;
      // Damage is reported as SQLITE_CORRUPT so that the is_corrupt test below treats a wrong
      // schema like an unreadable file. SQLITE_ERROR keeps the file where it is.
      opened = {nullptr, damaged ? SQLITE_CORRUPT : SQLITE_ERROR, shape.error().message};
    }
  };
  // Creates the store when its file is missing, then opens it.
  auto open_or_create = [&]() -> Status {
    std::error_code exists_ec;
    const bool present = fs::exists(*path, exists_ec);
    if (exists_ec) {
      return fail(Error::from_errno(exists_ec.value(), "stat " + path_text + ": "));
    }
    if (!present) {
      if (auto created = create_store_file(*path); !created) return created;
    }
    opened = open_database(path_text);
    check_opened();
    return {};
  };
  auto open_failed = [&](const Error& error) {
    return fail(ErrorKind::Other,
                fmt::format("Failed to open overlay store {}: {}", path_text, error.message));
  };
  if (auto st = open_or_create(); !st) return open_failed(st.error());
  // Only corruption moves the file. A lock held by another handle, or an I/O error, goes on to the
  // failure below with the file left in place.
  if (opened.db == nullptr && is_corrupt(opened.rc)) {
    auto moved = quarantine_overlay_store(*path);
    if (moved) {
      log::error(kOverlayLogTarget, "Moved unreadable overlay store aside",
                 {{"collection", collection},
                  {"path", path_text},
                  {"moved_to", *moved},
                  {"error", opened.message}});
      if (auto st = open_or_create(); !st) return open_failed(st.error());
    }
  }
  if (opened.db == nullptr) {
    return fail(ErrorKind::Other,
                fmt::format("Failed to open overlay store {}: {}", path_text, opened.message));
  }
  return std::shared_ptr<OverlayStore>(
      new OverlayStore(opened.db, std::string(collection), std::move(*path), std::move(layout)));
}

// Applies the batch in one transaction, so either all of its writes commit or none do. Operations
// run in order and the later one wins: an Upsert and then a Delete of "a" leave only the
// tombstone. After a failed statement the remaining operations are skipped, the transaction is
// rolled back and the layout in memory returns to the committed one.
Status OverlayStore::flush(std::span<const OverlayOp> ops) {
  if (ops.empty()) return {};
  // The handle is opened with SQLITE_OPEN_NOMUTEX and has no locking of its own, so this mutex
  // keeps one thread's transaction apart from another's.
  std::lock_guard lock(mutex_);
  auto failed = [&](std::string_view statement, std::string_view message) {
    std::string text = fmt::format("{}: {}", statement, message);
    log::error(kOverlayLogTarget, text, {{"collection", collection_}});
    return fail(ErrorKind::Other, std::move(text));
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed("Failed to begin overlay write transaction", sqlite3_errmsg(db_));
  }
  // The committed layout, put back when the batch rolls back after changing it.
  std::optional<std::pair<std::optional<std::vector<std::uint8_t>>, std::vector<schema::FieldDef>>>
      layout_before;
  auto abandon = [&](std::string_view statement, std::string_view message) {
    Status st = failed(statement, message);
    // The result is ignored because SQLite may already have rolled back by itself, for instance on
    // a full disk, and then reports that no transaction is active.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (layout_before) {
      layout_bytes_ = std::move(layout_before->first);
      layout_fields_ = std::move(layout_before->second);
      // The pointer may name the schema just rolled back. Once cleared, the next upsert compares
      // layout bytes again.
      layout_schema_.reset();
    }
    return st;
  };
  auto abandon_db = [&](std::string_view statement) {
    return abandon(statement, std::string(sqlite3_errmsg(db_)));
  };
  // Each table is created before its statements are prepared, since a prepare against a missing
  // table fails. The creation belongs to the transaction and rolls back with it.
  if (sqlite3_exec(db_, kCreateDocs, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return abandon_db("Failed to open overlay document table");
  }
  Statement put_doc(db_, "INSERT OR REPLACE INTO overlay_docs(id, doc) VALUES(?1, ?2)");
  Statement drop_doc(db_, "DELETE FROM overlay_docs WHERE id = ?1");
  if (!put_doc.ok() || !drop_doc.ok()) return abandon_db("Failed to open overlay document table");
  if (sqlite3_exec(db_, kCreateTombstones, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return abandon_db("Failed to open overlay tombstone table");
  }
  Statement put_tomb(db_, "INSERT OR REPLACE INTO tombstones(id, doc) VALUES(?1, ?2)");
  Statement drop_tomb(db_, "DELETE FROM tombstones WHERE id = ?1");
  if (!put_tomb.ok() || !drop_tomb.ok()) {
    return abandon_db("Failed to open overlay tombstone table");
  }

  // The first failed statement of the batch; the rest of the batch is skipped.
  const char* failed_step = nullptr;
  // Does nothing after the first failure, so a sequence of calls needs no checks in between and
  // the step reported is the one that failed first.
  auto run = [&](Statement& statement, const char* step, std::string_view id,
                 std::span<const std::uint8_t> value = {}) {
    if (failed_step == nullptr && statement.run(id, value) != SQLITE_OK) failed_step = step;
  };
  // Keeps an id out of overlay_docs once it has a tombstone; the Upsert branch does the reverse.
  auto store_tombstone = [&](std::string_view id) {
    run(drop_doc, "Failed to delete overlay doc", id);
    run(put_tomb, "Failed to insert overlay tombstone", id);
  };
  // Moves a stored document that does not decode in the layout to overlay_quarantine.
  std::unique_ptr<Statement> put_quarantined;
  auto set_aside = [&](std::string_view id, Bytes value, std::string_view error) {
    if (!put_quarantined) {
      if (sqlite3_exec(db_, kCreateQuarantine, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (failed_step == nullptr) failed_step = "Failed to open overlay quarantine table";
        return;
      }
      put_quarantined = std::make_unique<Statement>(
          db_, "INSERT OR REPLACE INTO overlay_quarantine(id, doc) VALUES(?1, ?2)");
    }
    // The copy comes first: if it fails, `run` skips the delete, so the document is not dropped
    // without a copy.
    run(*put_quarantined, "Failed to move overlay doc to quarantine", id, value);
    run(drop_doc, "Failed to delete overlay doc", id);
    log::error(kOverlayLogTarget, "Moved undecodable overlay doc aside",
               {{"collection", collection_},
                {"id", id},
                {"error", error},
                {"table", "overlay_quarantine"}});
  };
  // Makes `schema`'s layout the store's: every stored document converted, then recorded.
  auto adopt_layout = [&](const std::shared_ptr<const schema::Schema>& schema) {
    std::vector<std::uint8_t> bytes = encode_field_layout(schema->fields);
    if (layout_bytes_ && *layout_bytes_ == bytes) {
      // Equal bytes mean the same names, types, dimensions and order, so no row needs converting.
      // Remembering the pointer lets the next upsert with this schema skip the encoding.
      layout_schema_ = schema;
      return;
    }
    // Only the first change in a batch is saved: if the layout goes from A to B to C, a rollback
    // has to restore A, the committed one.
    if (!layout_before) layout_before.emplace(layout_bytes_, layout_fields_);
    // Without a recorded layout there is nothing to convert from. Recovery records one for a store
    // that holds documents before the flush task starts.
    if (layout_bytes_) {
      // Read whole before any row is written: a table is not changed under its own scan.
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows;
      Statement scan(db_, "SELECT id, doc FROM overlay_docs");
      int rc = scan.ok() ? SQLITE_ROW : SQLITE_ERROR;
      while (scan.ok() && (rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
        const auto* key = static_cast<const char*>(sqlite3_column_blob(scan.get(), 0));
        const auto* value = static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), 1));
        rows.emplace_back(
            std::string(key, static_cast<std::size_t>(sqlite3_column_bytes(scan.get(), 0))),
            std::vector<std::uint8_t>(
                value, value + static_cast<std::size_t>(sqlite3_column_bytes(scan.get(), 1))));
      }
      if (rc != SQLITE_DONE) {
        failed_step = "Failed to read overlay docs for a new field layout";
        return;
      }
      const schema::FieldMapping mapping(layout_fields_, schema->fields);
      for (const auto& [id, value] : rows) {
        std::size_t position = 0;
        // layout_fields_ is still the old layout here and must stay so until the last row has been
        // decoded with it.
        auto doc = decode_document(value, layout_fields_, position, 0);
        if (!doc) {
          set_aside(id, value, doc.error());
          continue;
        }
        mapping.apply(*doc);
        auto converted = encode_document(*doc, schema->fields);
        if (!converted) {
          set_aside(id, value, converted.error());
          continue;
        }
        run(put_doc, "Failed to convert overlay doc", id, *converted);
      }
    }
    if (sqlite3_exec(db_, kCreateMeta, nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (failed_step == nullptr) failed_step = "Failed to open overlay meta table";
      return;
    }
    Statement put_meta(db_, "INSERT OR REPLACE INTO overlay_meta(id, doc) VALUES(?1, ?2)");
    // The layout row is written in the same transaction as the converted rows, so a kill cannot
    // leave rows in one layout and the record naming another.
    run(put_meta, "Failed to record overlay field layout", kLayoutKey, bytes);
    // Set before the commit because later operations of this batch are compared with, and
    // converted from, this layout; abandon restores the old one if the batch fails.
    layout_bytes_ = std::move(bytes);
    layout_fields_ = schema->fields;
    layout_schema_ = schema;
  };
  for (const OverlayOp& op : ops) {
    if (failed_step != nullptr) break;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, OverlayOp::Upsert>) {
            if (!o.document || !o.schema) {
              log::error(kOverlayLogTarget, "Overlay upsert without a document or schema",
                         {{"collection", collection_}});
              return;
            }
            // This compares pointers, so documents typed by one Schema object share a single
            // adoption. Another object with equal fields enters adopt_layout, which finds equal
            // bytes and converts nothing.
            if (o.schema != layout_schema_) {
              adopt_layout(o.schema);
              if (failed_step != nullptr) return;
            }
            const std::string& id = o.document->id;
            auto bytes = encode_document(*o.document, o.schema->fields);
            if (!bytes) {
              // The store must not keep an older copy that a restart would bring back.
              log::error(kOverlayLogTarget,
                         fmt::format("Failed to encode overlay doc: {}", bytes.error()),
                         {{"collection", collection_}});
              store_tombstone(id);
              return;
            }
            // Recovery applies tombstones after documents, so a tombstone left here would delete
            // the new document again on restart.
            run(drop_tomb, "Failed to delete overlay tombstone", id);
            run(put_doc, "Failed to insert overlay doc", id, *bytes);
          } else if constexpr (std::is_same_v<T, OverlayOp::Delete>) {
            store_tombstone(o.id);
          } else if constexpr (std::is_same_v<T, OverlayOp::Relayout>) {
            if (o.schema && o.schema != layout_schema_) adopt_layout(o.schema);
          } else {
            // With both rows gone, the store says nothing about these ids after a restart.
            // Deleting an id that has no row is not an error.
            for (const std::string& id : o.ids) {
              run(drop_doc, "Failed to delete overlay doc", id);
              run(drop_tomb, "Failed to delete overlay tombstone", id);
            }
          }
        },
        op.op);
  }
  if (failed_step != nullptr) return abandon_db(failed_step);
  if (common::simulated_disk_full()) {
    return abandon("Failed to commit overlay batch", sqlite3_errstr(SQLITE_FULL));
  }
  // A COMMIT that fails can leave the transaction open, so this path rolls back as well.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return abandon_db("Failed to commit overlay batch");
  }
  return {};
}

// Returns a copy made under the lock, so read_overlay_store can go on decoding with it whatever
// later happens to the store's own layout.
std::optional<std::vector<schema::FieldDef>> OverlayStore::layout() {
  std::lock_guard lock(mutex_);
  if (!layout_bytes_) return std::nullopt;
  return layout_fields_;
}

// Writes what read_overlay_store found in one transaction: rows to quarantine, converted rows and
// the layout. Unlike flush, it changes the layout in memory only after the commit, so a failure
// leaves nothing to restore there.
Status OverlayStore::settle_recovery(FieldList fields, std::span<const std::string> undecodable,
                                     std::span<const Row> converted) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> bytes = encode_field_layout(fields);
  const bool record = !layout_bytes_ || *layout_bytes_ != bytes;
  if (undecodable.empty() && !record && converted.empty()) return {};
  auto failed = [&](std::string_view statement) {
    std::string text = fmt::format("{}: {}", statement, sqlite3_errmsg(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(ErrorKind::Other, std::move(text));
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(ErrorKind::Other,
                fmt::format("Failed to begin overlay write transaction: {}", sqlite3_errmsg(db_)));
  }
  if (!undecodable.empty()) {
    if (sqlite3_exec(db_, kCreateQuarantine, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed("Failed to open overlay quarantine table");
    }
    // The stored bytes are copied inside the database, so the caller passes keys only. The copy
    // must precede the delete, which removes the row it reads.
    Statement move(db_,
                   "INSERT OR REPLACE INTO overlay_quarantine(id, doc) "
                   "SELECT id, doc FROM overlay_docs WHERE id = ?1");
    Statement drop(db_, "DELETE FROM overlay_docs WHERE id = ?1");
    if (!move.ok() || !drop.ok()) return failed("Failed to open overlay quarantine table");
    for (const std::string& id : undecodable) {
      if (move.run(id) != SQLITE_OK) return failed("Failed to move overlay doc to quarantine");
      if (drop.run(id) != SQLITE_OK) return failed("Failed to delete overlay doc");
    }
  }
  if (!converted.empty()) {
    Statement put(db_, "INSERT OR REPLACE INTO overlay_docs(id, doc) VALUES(?1, ?2)");
    if (!put.ok()) return failed("Failed to open overlay document table");
    for (const auto& [id, value] : converted) {
      if (put.run(id, value) != SQLITE_OK) return failed("Failed to convert overlay doc");
    }
  }
  if (record) {
    if (sqlite3_exec(db_, kCreateMeta, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed("Failed to open overlay meta table");
    }
    Statement put_meta(db_, "INSERT OR REPLACE INTO overlay_meta(id, doc) VALUES(?1, ?2)");
    if (!put_meta.ok() || put_meta.run(kLayoutKey, bytes) != SQLITE_OK) {
      return failed("Failed to record overlay field layout");
    }
  }
  if (common::simulated_disk_full()) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(ErrorKind::Other,
                fmt::format("Failed to commit overlay recovery: {}", sqlite3_errstr(SQLITE_FULL)));
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed("Failed to commit overlay recovery");
  }
  // Memory follows the disk only now. No Schema object is at hand for `fields`, so layout_schema_
  // is cleared and the next upsert compares bytes.
  if (record) {
    layout_bytes_ = std::move(bytes);
    layout_fields_.assign(fields.begin(), fields.end());
    layout_schema_.reset();
  }
  return {};
}

// Reads both tables in one transaction, so documents and tombstones belong to the same state. The
// callbacks run with the mutex held and must not call back into the store. They must also copy
// what they keep, because the key and value point into SQLite's current row.
Status OverlayStore::read_all(
    const std::function<void(std::string_view key, Bytes value)>& on_document,
    const std::function<void(std::string_view key)>& on_tombstone) {
  std::lock_guard lock(mutex_);
  if (int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return fail(store_error("Failed to begin overlay read transaction", db_, rc));
  }
  auto read_table = [&](const char* table, bool documents) -> Status {
    Statement exists(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!exists.ok()) {
      return fail(store_error("Failed to iterate overlay store", db_, sqlite3_errcode(db_)));
    }
    sqlite3_bind_text(exists.get(), 1, table, -1, SQLITE_STATIC);
    int rc = sqlite3_step(exists.get());
    if (rc == SQLITE_DONE) return {};  // never written: the same as empty
    if (rc != SQLITE_ROW) return fail(store_error("Failed to iterate overlay store", db_, rc));

    const std::string sql = fmt::format("SELECT id, doc FROM {} ORDER BY id", table);
    Statement scan(db_, sql.c_str());
    if (!scan.ok()) {
      return fail(store_error("Failed to iterate overlay store", db_, sqlite3_errcode(db_)));
    }
    while ((rc = sqlite3_step(scan.get())) == SQLITE_ROW) {
      const auto* key = static_cast<const char*>(sqlite3_column_blob(scan.get(), 0));
      const auto key_size = static_cast<std::size_t>(sqlite3_column_bytes(scan.get(), 0));
      std::string_view id = key_size == 0 ? std::string_view() : std::string_view(key, key_size);
      if (documents) {
        const auto* value = static_cast<const std::uint8_t*>(sqlite3_column_blob(scan.get(), 1));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(scan.get(), 1));
        on_document(id, size == 0 ? Bytes() : Bytes(value, size));
      } else {
        on_tombstone(id);
      }
    }
    if (rc != SQLITE_DONE) return fail(store_error("Failed to read overlay entry", db_, rc));
    return {};
  };
  // The callbacks may have run for some rows before an error comes back, so a caller must discard
  // what it gathered when this fails.
  Status st = read_table("overlay_docs", true);
  if (st) st = read_table("tombstones", false);
  // Nothing was written, so a ROLLBACK ends the read transaction as well as a COMMIT would, after
  // success and failure alike.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

}  // namespace halvex::persistence
