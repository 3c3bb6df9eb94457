// The binary document encoding, writer and readers: one record per document, typed by a
// schema.
//
// Record layout, integers big-endian:
//   u16 id length L, L bytes of UTF-8 (the external id)
//   u8  language code (1..16 taken as is, anything else is English)
//   u16 field count, equal to the schema's
//   per schema field, in schema order: a presence byte (0 absent, anything else present) and,
//   when present, the value by the field's type:
//     text, string            u32 length N, N bytes of UTF-8
//     int32 / int64           i32 / i64 two's complement
//     float                   8 bytes, IEEE-754 binary64 bit pattern
//     bool                    u8 (0 false, other true)
//     geopoint                binary64 latitude, binary64 longitude
//     string[], string*       u16 count, per element presence byte [+ u32 length, bytes]
//     int32[] / int64[]       u16 count, per element presence byte [+ i32 / i64]
//     bool[]                  u16 count, per element presence byte [+ u8]
//     float[]                 u16 count, count binary32 values (no presence bytes)
//     geopoint[]              u16 count, count (lat, lng) binary64 pairs (no presence bytes)
//     object, object[], auto  never present
// A run of records is the records back to back; its count comes from the enclosing message.
//
// Errors are message texts; nothing is logged. Every read checks the bytes left first, so no
// input makes a reader leave its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "schema/field_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::persistence {

using Bytes = std::span<const std::uint8_t>;
using FieldList = std::span<const schema::FieldDef>;
using DecodeStatus = std::expected<void, std::string>;
using DecodedDocument = std::expected<schema::TypedDocument, std::string>;
using DecodedDocuments = std::expected<std::vector<schema::TypedDocument>, std::string>;

// Decodes the record at `position` (advanced past it on success; unspecified after an error)
// into a document numbered `number`. Checks that every string, the id included, is UTF-8.
DecodedDocument decode_document(Bytes data, FieldList fields, std::size_t& position,
                                std::uint32_t number);

// Steps over the record at `position` checking lengths, the field count and the field types
// (not value bytes; texts are checked to be UTF-8 only when `check_utf8`); advances
// `position` past it.
DecodeStatus skip_document(Bytes data, FieldList fields, std::size_t& position,
                           bool check_utf8 = false);

// The first fault of the document checks a client's record must pass (the JSON import's,
// schema/document_checks.hpp: a non-empty id, the required fields, finite floats, coordinates
// in range) for the record at `position`, which skip_document stepped over without error;
// nullopt when it has none. Reads nothing past the record.
std::optional<std::string> record_document_fault(Bytes data, FieldList fields,
                                                 std::size_t position);

// Vectors written by clients must hold their field's `num_dim` values: "field 'embedding':
// expected 3 dimensions, got 2" for the first one that does not. Stored data (overlay
// recovery, segment loads) is read without this check.
DecodeStatus check_vector_dimensions(const schema::TypedDocument& doc, FieldList fields);

// The description of where `s` stops being UTF-8 ("invalid utf-8 sequence of 1 bytes from
// index 3"); nullopt when it is valid.
std::optional<std::string> utf8_fault(std::string_view s);

// Where decode_documents decodes a run of more than 100 records.
enum class DecodeOn {
  SharedPool,     // located with skip_document first, then decoded on the shared TBB pool
  CallingThread,  // all on the calling thread: the documents' memory is that thread's arena's
};

// Decodes `n` records from byte 0, numbered `first_number` upward. Up to 100 records are
// decoded on the calling thread; more where `on` says (the calling thread blocks). Bytes after
// the last record are ignored.
DecodedDocuments decode_documents(Bytes data, std::uint32_t n, FieldList fields,
                                  std::uint32_t first_number,
                                  DecodeOn on = DecodeOn::SharedPool);

// The same run decoded in chunks of at most 5000 records; numbers restart at 0 per chunk.
DecodedDocuments decode_documents_chunked(Bytes data, std::uint32_t n, FieldList fields);

// Records of a run this long cannot fit in `size` bytes beyond this count: the bound for any
// space reserved ahead of reading (a record takes at least 5 + F bytes).
std::size_t max_records_in(std::size_t size, std::size_t field_count);

// The longest external id a record holds (its length is a u16). Every writer that makes ids
// for stored documents checks against this one number.
inline constexpr std::size_t kMaxRecordIdBytes = 65535;

// The most bytes one record may take: a row of the overlay store holds a record and its id,
// and SQLite keeps at most 1,000,000,000 bytes in a row (its default SQLITE_MAX_LENGTH).
inline constexpr std::size_t kMaxRecordBytes = 1'000'000'000 - 2 * 65'536;

// The most bytes encode_document writes for `doc` against any fields of at most 65535: its
// values at their widest, a presence byte for every possible field.
std::size_t record_size_bound(const schema::TypedDocument& doc);

// Whether encode_document takes `doc` against any such fields: the id and every list within
// 65535 entries and record_size_bound within `max_bytes`. A write the overlay store must keep
// is refused unless it holds.
bool record_fits(const schema::TypedDocument& doc, std::size_t max_bytes = kMaxRecordBytes);
// The BadRequest refusal of a write whose document record_fits refuses.
Error unstorable_document_error();

// Encodes `doc` as one record against `fields` (schema order; a field's id is its position).
// A field is written present only when the document holds a non-null value of the kind the
// field's type stores; anything else (no value, null, another kind, object/object[]/auto)
// is the single byte 0. Fails, writing nothing, when a length or count does not fit its
// width: an id over 65535 bytes, more than 65535 fields or array elements, a text over
// 2^32 - 1 bytes (a truncated length would make every later field unreadable), and when the
// record would pass kMaxRecordBytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_document(
    const schema::TypedDocument& doc, FieldList fields);

}  // namespace halvex::persistence
