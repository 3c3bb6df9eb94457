// POST and PUT /collections/{name}/documents/import-binary: a whole collection from one
// binary document file.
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

#include <cstdint>
#include <memory>

#include "server/http_types.hpp"
#include "server/router.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

struct AppState;

// The build-overhead factor of a binary import of `n` documents in segments of
// `segment_size`: 6 for one segment, else 2 + ceil(6 / segments).
std::uint64_t binary_import_factor(std::uint64_t n, std::uint64_t segment_size);

Response import_binary_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                               Request& request);

// Registers the handler for POST and PUT.
void install_import_binary_routes(Router& router, std::shared_ptr<CollectionsState> state);

}  // namespace halvex::server
