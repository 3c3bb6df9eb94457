// The binary document import below its route: the file's header, the memory admission and
// bounded decompression of its payload, the documents' checks, and the import itself — on a
// batch collection a streaming build installed and saved before the answer, on a realtime one
// the overlay writes after a scoped key's record-by-record check. Refusals are errors whose
// kind is the answer's status; the payload is read where it lies, never copied whole.
//
// File, header integers little-endian:
//   0  "HVBF"
//   4  u32 version: 1 (16-byte header) or 2 (24-byte header)
//   8  u32 document count n
//   12 u32 flags: bit 0 LZ4 (u32 LE size prefix, then one LZ4 block), else bit 1 zlib stream,
//      else raw records
//   16 u64 uncompressed payload size (version 2 only)
//   then the payload: n binary document records back to back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "services/collections_state.hpp"
#include "services/import_memory.hpp"

namespace halvex::auth {
struct ResolvedKey;
}

namespace halvex::services {

// The build-overhead factor of a binary import of `n` documents in segments of
// `segment_size`: 6 for one segment, else 2 + ceil(6 / segments).
std::uint64_t binary_import_factor(std::uint64_t n, std::uint64_t segment_size);

struct BinaryHeader {
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  std::uint32_t flags = 0;
  std::uint64_t declared = 0;  // the uncompressed payload size (version 2), else 0
  std::size_t size = 0;        // of the header: 16 or 24 bytes
};

// The header of `body`, or a BadRequest naming what is wrong with it.
Result<BinaryHeader> read_binary_header(std::string_view body);

// What may be decompressed: `bound` bytes are admitted; growing past it asks the memory
// admission again, with the shares of the other imports in progress counted as taken (the
// refusal text when refused). Never more than `limit` bytes (the body limit): a compressed
// body holds no more than a plain one could.
struct PayloadAdmission {
  std::uint64_t bound = 0;
  std::uint64_t factor = 0;
  std::uint64_t limit = UINT64_MAX;
  ImportMemoryShare share{};  // what the admission granted this import so far
  std::optional<std::string> grow(std::uint64_t wanted);
};

// The payload of `body` after its header, decompressed as the flags say, as a stream: the
// decompression stops as soon as its output passes what the admission grants or `limit`. A
// version 2 payload must come out at the declared size; an LZ4 size prefix is refused when the
// block cannot expand to it. BadRequest for a payload that does not decode, InsufficientStorage
// when the admission refuses to grow or the output passes the limit.
Result<std::vector<std::uint8_t>> decode_binary_payload(std::string_view body,
                                                        const BinaryHeader& header,
                                                        PayloadAdmission& admission);

struct BinaryImportDone {
  std::uint32_t imported = 0;
  bool compressed = false;
  double elapsed_ms = 0;  // since `started`
};

// Imports `body` into `c` (`name` as the caller named it, for messages) under the collection's
// write lock: a batch collection's whole index is replaced, a realtime one's documents are
// upserted into the overlay (TooManyRequests while the overlay is full; Forbidden when a
// record, or the stored document it replaces, lies outside `key`'s filter). The caller holds the
// build lock and has refused a whole index replacement to a key with a document filter. The
// payload decompresses to at most `body_limit` bytes; the memory it was admitted is held until
// the import ends.
Result<BinaryImportDone> import_binary(const std::shared_ptr<CollectionsState>& state,
                                       const auth::ResolvedKey* key,
                                       std::shared_ptr<collection::Collection> c,
                                       std::string_view name, std::string_view body,
                                       std::chrono::steady_clock::time_point started,
                                       std::uint64_t body_limit = UINT64_MAX);

}  // namespace halvex::services
