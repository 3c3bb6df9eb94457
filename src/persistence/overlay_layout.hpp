// The field layout of an overlay store's rows: the fields, in schema order, that the binary
// document encoding of its rows follows. The store keeps it beside the rows, so a restart
// decodes each row with the fields it was written with, whatever schema collections.json names.
//
// Record layout, integers big-endian:
//   u8  format version, 1
//   u16 field count F
//   F times: u16 name length N, N bytes of UTF-8 (the field's name), u16 type code
//            (schema/field_type.hpp), u16 vector dimension (0 for none)
// Nothing follows the last field.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "persistence/binary_document.hpp"
#include "schema/field_def.hpp"

namespace halvex::persistence {

// The layout of `fields`. Names over 65535 bytes and lists over 65535 fields cannot occur (a
// schema has at most 256 fields; names are checked at creation).
std::vector<std::uint8_t> encode_field_layout(FieldList fields);

// The fields a layout record names, each with its name and type (code and dimension, also as
// num_dim for vectors) and its position as field_id. ErrorKind::InvalidData when the record is
// cut short, longer than its fields, of another version or names an unknown type.
Result<std::vector<schema::FieldDef>> decode_field_layout(Bytes record);

}  // namespace halvex::persistence
