// Cutting a payload of binary document records into the runs of a streaming build.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"

namespace halvex::persistence {

using ByteChunk = std::vector<std::uint8_t>;

// Documents per streaming run: HALVEX_STREAMING_SEGMENT_SIZE read on every call, decimal
// digits with one optional leading '+'; unset, malformed, 0 or above 2^32 - 1 give 500000.
std::uint32_t streaming_segment_size();

// Cuts `payload` (taken over) into chunks of `streaming_segment_size()` records, the last one
// shorter, by walking `total_documents` records with skip_document. Returns the error text of
// the first record that cannot be stepped over (nothing is kept then). Bytes after the last
// counted record are dropped; 0 documents give no chunks.
// With `client` (a client's payload), every text of the walked records must be UTF-8 too, every
// vector hold its dimension, and every record pass the document checks
// (record_document_fault; "document {n}: {fault}", n counted from 0).
std::expected<std::vector<ByteChunk>, std::string> split_encoded_documents(
    std::vector<std::uint8_t> payload, std::uint32_t total_documents, FieldList fields,
    bool client = false);

}  // namespace halvex::persistence
