// Whole-index builds (binary imports into batch collections, ingest commits): installed and
// saved before the write is answered, so an acknowledged build is in the collection and on
// disk whatever runs beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "services/collections_state.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

// Test seam: while the file that HALVEX_TEST_HOLD_BUILD_FILE names exists, a whole-index
// build waits here before it is installed, after logging "Index build held" once, so that
// tests can send writes beside a build in progress. Without the variable it returns at once.
void hold_build_for_tests(std::string_view collection);

// Test seam: while the file that HALVEX_TEST_HOLD_INSTALL_FILE names exists, a whole-index
// build that has been built (a binary import's segments written to its generation) waits here
// before it is installed, after logging "Index build install held" once.
void hold_install_for_tests(std::string_view collection);

// Test seam: while the file that HALVEX_TEST_HOLD_WRITE_FILE names exists, a JSON-lines import
// or a schema change waits here holding the collection's write lock, after logging "Write
// held" (with `collection` and `write`) once. Without the variable it returns at once.
void hold_write_for_tests(std::string_view collection, std::string_view write);

// Test seam: while the file that HALVEX_TEST_HOLD_SCHEMA_FILE names holds `step` as its first
// line, a schema change waits at that step ("before collections.json", "after collections.json")
// holding the collection's write lock, after logging "Schema change held" (with `collection` and
// `step`) once. Without the variable it returns at once.
void hold_schema_change_for_tests(std::string_view collection, std::string_view step);

// Test seam: while the first line of the file that HALVEX_TEST_HOLD_READ_FILE names is `write`,
// a read-modify-write of a realtime collection ("patch", "update by filter", "delete by
// filter", "import", "analytics flush") waits between its read and its write, holding the
// collection's write lock, after logging "Write held between its read and its write" (with
// `collection` and `write`) once. Without the variable it returns at once.
void hold_read_write_for_tests(std::string_view collection, std::string_view write);

// Test seam: while the file that HALVEX_TEST_HOLD_INGEST_FILE names exists, an ingest
// UpsertBatch (upserts or deletes) waits here after it looked up its collection and before it
// takes its turn, after logging "Ingest write held" once. Without the variable it returns at once.
void hold_ingest_write_for_tests(std::string_view collection);

// Publishes `bundle` as the collection's whole index unless a newer build took the collection's
// build generation since `generation` (false then, nothing changed), and saves it when the
// schema persists. A failed save publishes the previous index again, saves that, and returns
// the save's error (files named relative to the data directory). Call holding the collection's
// write lock.
Result<bool> install_and_save(CollectionsState& state,
                              const std::shared_ptr<collection::Collection>& collection,
                              std::uint64_t generation, index::IndexBundle bundle);

}  // namespace halvex::services
