// Overlay recovery: a collection's overlay read back from its OverlayStore when the
// collection comes back (start-up restore, resume), with a new flush task on the same store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "persistence/binary_document.hpp"
#include "persistence/overlay_store.hpp"
#include "persistence/overlay_store_flush.hpp"
#include "schema/typed_document.hpp"

namespace halvex::persistence {

// What the store holds. The overlay is rebuilt by applying Overlay::apply_upsert to each
// document in order, then Overlay::apply_delete to each tombstone in order.
struct OverlayContents {
  std::vector<schema::TypedDocument> docs;  // decodable documents, ascending key order
  std::vector<std::string> tombstones;      // ascending byte order
  std::size_t set_aside = 0;                // undecodable documents, moved to quarantine
};

// Reads the store in one read transaction. Each document is decoded in the layout the store
// records (`fields` when it records none) with document number 0, then converted to `fields`
// (by field name and type, as a schema change converts documents); it keeps the id of its own
// encoding (the key is not consulted); bytes after the record are ignored. An undecodable
// document is left out and then moved to the store's quarantine table with one ERROR event
// "Moved undecodable overlay docs aside" (fields `documents`, and `id` and `error` of the
// first), so no later schema change brings it back. A store that records no layout records
// `fields` then; one that records another layout (a kill cut a schema change short after
// collections.json) has its documents stored again as converted, in `fields`' layout, which
// it then records: a field dropped meanwhile leaves no values behind. Errors: the store's read
// errors (ErrorKind::Other, InvalidData for a corrupt file) and its write errors
// (ErrorKind::Other; nothing moved or converted).
Result<OverlayContents> read_overlay_store(OverlayStore& store, FieldList fields);

struct RecoveredOverlay {
  OverlayContents contents;
  OverlayFlush flush;  // the new queue's sender and the task's handle
};

// Opens the collection's store, reads it, then starts its flush task on the same store.
// Errors: OverlayStore::open's, the read's (the store is closed again and no task starts).
// A store found corrupt while reading is moved aside as "<file>.corrupt-<unix seconds>"
// (ERROR event) and a new, empty store takes its place.
Result<RecoveredOverlay> recover_overlay(const std::filesystem::path& data_dir,
                                         std::string_view collection, FieldList fields,
                                         std::uint64_t interval_ms);

}  // namespace halvex::persistence
