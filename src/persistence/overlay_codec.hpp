// The writer of the binary document encoding (its readers are in binary_document.hpp, which
// documents the record byte by byte).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "persistence/binary_document.hpp"
#include "schema/typed_document.hpp"

namespace halvex::persistence {

// Encodes `doc` as one record against `fields` (schema order; a field's id is its position).
// A field is written present only when the document holds a non-null value of the kind the
// field's type stores; anything else (no value, null, another kind, object/object[]/auto)
// is the single byte 0. Fails, writing nothing, when a length or count does not fit its
// width: an id over 65535 bytes, more than 65535 fields or array elements, a text over
// 2^32 - 1 bytes. A truncated length would make every later field unreadable.
std::expected<std::vector<std::uint8_t>, std::string> encode_document(
    const schema::TypedDocument& doc, FieldList fields);

}  // namespace halvex::persistence
