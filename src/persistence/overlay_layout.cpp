// Overlay store field layouts.
#include "persistence/overlay_layout.hpp"

#include <fmt/format.h>

#include <string>

namespace halvex::persistence {
namespace {

// Converts a field list to and from the byte record that an overlay store keeps beside its rows.
// The encoder writes the fields in list order, and the decoder walks the record with one shared
// offset, taking each field's id from its position. Equal lists give equal bytes, so callers
// compare two layouts by comparing their records. A change to the record needs a new version
// number, since the decoder accepts only this one.
constexpr std::uint8_t kLayoutVersion = 1;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

std::vector<std::uint8_t> encode_field_layout(FieldList fields) {
  std::vector<std::uint8_t> out;
  // Room for the 3-byte head and 24 bytes a field: 6 of them are fixed, which leaves 18 for the
  // name, and longer names only cost a regrowth.
  out.reserve(3 + fields.size() * 24);
  out.push_back(kLayoutVersion);
  put_u16(out, static_cast<std::uint16_t>(fields.size()));
  for (const auto& f : fields) {
    put_u16(out, static_cast<std::uint16_t>(f.name.size()));
    out.insert(out.end(), f.name.begin(), f.name.end());
    put_u16(out, f.type.code);
    put_u16(out, f.type.dim);
  }
  return out;
}

Result<std::vector<schema::FieldDef>> decode_field_layout(Bytes record) {
  std::size_t at = 0;
  auto invalid = [&](std::string_view what) {
    return fail(ErrorKind::InvalidData,
                fmt::format("overlay field layout: {} at byte {}", what, at));
  };
  auto u16 = [&](std::uint16_t& v) {
    // `at` does not pass the record's end, so the subtraction cannot wrap.
    if (record.size() - at < 2) return false;
    v = static_cast<std::uint16_t>((record[at] << 8) | record[at + 1]);
    at += 2;
    return true;
  };
  if (record.empty()) return invalid("empty record");
  if (record[0] != kLayoutVersion) return invalid(fmt::format("version {}", record[0]));
  at = 1;
  std::uint16_t count = 0;
  if (!u16(count)) return invalid("cut short");
  std::vector<schema::FieldDef> fields;
  fields.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t length = 0;
    if (!u16(length) || record.size() - at < length) return invalid("cut short");
    schema::FieldDef f;
    f.name.assign(reinterpret_cast<const char*>(record.data() + at), length);
    at += length;
    std::uint16_t code = 0;
    std::uint16_t dim = 0;
    if (!u16(code) || !u16(dim)) return invalid("cut short");
    auto type = schema::FieldType::from_code(code);
    if (!type) return invalid(fmt::format("unknown type code {}", code));
    f.type = schema::FieldType(type->code, dim);
    // Dimension 0 means none, so num_dim keeps its default for such a field.
    if (dim > 0) f.num_dim = dim;
    f.field_id = i;
    fields.push_back(std::move(f));
  }
  if (at != record.size()) return invalid("bytes after the last field");
  return fields;
}

}  // namespace halvex::persistence
