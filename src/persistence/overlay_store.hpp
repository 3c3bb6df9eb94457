// OverlayStore: the database file that keeps a realtime collection's overlay changes, so a
// restart can rebuild the overlay that was never folded into a saved segment.
//
// One SQLite file per collection, "<data_dir>/overlays/<collection>.db", in WAL mode with
// synchronous=FULL (a commit is on disk when it returns) and locking_mode=EXCLUSIVE (the
// handle takes the file's write lock at open and keeps it until it closes, so a second
// handle, in this process or another, fails at once). WITHOUT ROWID tables, ordered by the
// bytes of their BLOB keys (the external ids as UTF-8 unless said otherwise):
//   overlay_docs(id BLOB PRIMARY KEY, doc BLOB)        doc: the binary document encoding
//                                                      (binary_document.hpp) in the layout
//   tombstones(id BLOB PRIMARY KEY, doc BLOB)          doc: empty
//   overlay_meta(id BLOB PRIMARY KEY, doc BLOB)        id "layout": the field layout of every
//                                                      row of overlay_docs (overlay_layout.hpp)
//   overlay_quarantine(id BLOB PRIMARY KEY, doc BLOB)  rows of overlay_docs that did not
//                                                      decode in the layout, moved here as
//                                                      they were; never read back
// A table is created by the first write transaction that needs it; a store that never
// received an operation holds none. After an Upsert an id has a document and no tombstone,
// after a Delete a tombstone and no document, after a Purge neither.
//
// Every row of overlay_docs is in the one layout overlay_meta names, in every committed state:
// the transaction that writes an Upsert typed by a schema of another layout first converts
// every row to that layout (by field name and type, as a schema change converts documents) and
// records it; so does a recovery for a schema of another layout. A store without a layout row
// (an older store, or one without documents) holds rows in the layout of the schema it was
// opened for; recovery records that layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/overlay_op.hpp"
#include "schema/field_def.hpp"

struct sqlite3;

namespace halvex::persistence {

inline constexpr std::string_view kOverlayLogTarget = "halvex::persistence::overlay";
inline constexpr std::string_view kOverlayStoreExtension = ".db";

// A collection name usable as the store's file name: not empty, at most 244 bytes (so
// "<name>.db-journal" stays within 255), not "." or "..", without '/', '\\' or NUL.
// Fails with ErrorKind::BadRequest before any file is touched.
Status check_overlay_store_name(std::string_view collection);

// "<data_dir>/overlays/<collection>.db", after check_overlay_store_name.
Result<std::filesystem::path> overlay_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view collection);

// Removes the collection's store file, its WAL file and the file of a creation cut short
// when present. The store must be closed (its flush queue closed and its task ended). Errors:
// the name check, or the first file-system error.
Status remove_overlay_store(const std::filesystem::path& data_dir, std::string_view collection);

// Moves a store file that is not a readable database aside as "<file>.corrupt-<unix
// seconds>", its WAL file with it (a WAL left behind would be replayed into a new store).
// The store must be closed. Returns the main file's new path.
Result<std::string> quarantine_overlay_store(const std::filesystem::path& path);

class OverlayStore {
 public:
  // Opens or creates the collection's store, creating "overlays" (0777 less the umask) when
  // missing. A new store is written whole as "<file>.new" (its header synced) and renamed into
  // place; a ".new" file left by a creation cut short never held a document and is replaced.
  // Errors: the name check (BadRequest); a directory error unchanged (Io); any database or
  // creation error, a store held by another handle included, as ErrorKind::Other
  // "Failed to open overlay store <path>: <message>". A file that is not a database, an empty
  // one (a store is created with its header, so an empty file lost its contents), or one
  // whose tables are not those the writes create (overlay_docs and
  // tombstones, and overlay_meta and overlay_quarantine when present, as columns (id BLOB
  // PRIMARY KEY, doc)), or whose layout row does not read, is moved aside as
  // "<file>.corrupt-<unix seconds>" (ERROR event) and a new store is created in its place.
  static Result<std::shared_ptr<OverlayStore>> open(const std::filesystem::path& data_dir,
                                                    std::string_view collection);

  ~OverlayStore();
  OverlayStore(const OverlayStore&) = delete;
  OverlayStore& operator=(const OverlayStore&) = delete;

  const std::string& collection() const { return collection_; }
  const std::filesystem::path& path() const { return path_; }

  // Applies `ops` in order in one write transaction with a durable commit, all or none: any
  // failed statement rolls the batch back, so a retry of the same list repeats nothing twice.
  // Failures are logged (ERROR, target kOverlayLogTarget) and returned (ErrorKind::Other,
  // "<step>: <database message>", no path). An Upsert whose document cannot be encoded stores
  // a tombstone instead, so an older stored copy cannot come back. An empty list opens no
  // transaction. An Upsert typed by a schema whose layout is not the store's, or a Relayout to
  // one, converts every stored document first, in the same transaction; one that does not decode in
  // the store's layout is moved to overlay_quarantine (ERROR event). While
  // common::simulated_disk_full() holds, the commit fails as on a full disk. Any thread; calls are
  // serialised.
  Status flush(std::span<const OverlayOp> ops);

  // The layout the stored documents are in; nullopt when the store records none. Any thread.
  std::optional<std::vector<schema::FieldDef>> layout();

  // A stored document in another layout: its key and its encoding in the new one.
  using Row = std::pair<std::string, std::vector<std::uint8_t>>;
  // Ends a recovery in one write transaction: moves the documents stored under `undecodable`
  // to overlay_quarantine, stores `converted` over the rows of the same keys and, when the
  // store's layout is not `fields` (or it records none), records `fields`. A store whose
  // layout changes must get every remaining row in `converted`: the rows of a field dropped
  // while the store was in its old layout are gone then, and a later schema that adds a field
  // of that name again finds none of their values. Errors as flush's; nothing changes then.
  Status settle_recovery(FieldList fields, std::span<const std::string> undecodable,
                         std::span<const Row> converted = {});

  // Reads both tables in one read transaction: every document entry in ascending key order,
  // then every tombstone key in ascending order. A missing table reads as empty. The views
  // are valid during the call only. Errors (ErrorKind::Other, or InvalidData when the file
  // is corrupt) end the read. Any thread; calls are serialised with flush.
  Status read_all(const std::function<void(std::string_view key, Bytes value)>& on_document,
                  const std::function<void(std::string_view key)>& on_tombstone);

 private:
  OverlayStore(sqlite3* db, std::string collection, std::filesystem::path path,
               std::optional<std::vector<schema::FieldDef>> layout);

  std::mutex mutex_;
  sqlite3* db_;
  // The committed layout (encoded, and its fields), and the last schema found to have it.
  std::optional<std::vector<std::uint8_t>> layout_bytes_;
  std::vector<schema::FieldDef> layout_fields_;
  std::shared_ptr<const schema::Schema> layout_schema_;
  std::string collection_;
  std::filesystem::path path_;
};

}  // namespace halvex::persistence
