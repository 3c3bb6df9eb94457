// The binary document writer.
#include "persistence/overlay_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>

#include "schema/field_value.hpp"

namespace halvex::persistence {
namespace {

using schema::FieldType;
using schema::FieldValue;
using Kind = FieldValue::Kind;

// Encodes a typed document as one compact binary record with big-endian numbers. encode_document
// writes the header and then visits the schema's fields in order, giving each a presence byte and,
// where the document has a fitting value, the output of write_value. Field names and types are not
// stored, so a record can be decoded only with the same field list. Counts and lengths are checked
// against these limits before they are narrowed, and a failure returns a message instead of a
// record.
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Appends to a vector it does not own, which therefore has to outlive it. Numbers all go through
// be(), so the byte order is decided in one place.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(v); }
  void u32(std::uint32_t v) { be(v); }
  void i32(std::int32_t v) { be(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { be(static_cast<std::uint64_t>(v)); }
  // Stores the bit pattern, so negative zero and NaN are not altered by a conversion.
  void f32(float v) { be(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { be(std::bit_cast<std::uint64_t>(v)); }
  void bytes(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  template <class U>
  void be(U v) {
    // Emits the highest byte first: the u16 0x1234 gives 0x12 at shift 8 and 0x34 at shift 0. The
    // counter is signed so that it can drop below 0 and end the loop.
    for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  std::vector<std::uint8_t>& out_;
};

// The value kind a field type stores; Null for object, object[] and auto.
Kind kind_for(FieldType type) {
  switch (type.code) {
    case FieldType::Text:
    case FieldType::String:
      return Kind::String;
    case FieldType::Int32:
      return Kind::Int32;
    case FieldType::Int64:
      return Kind::Int64;
    case FieldType::Float64:
      return Kind::Float;
    case FieldType::Bool:
      return Kind::Bool;
    case FieldType::StringArray:
    case FieldType::StringStar:
      return Kind::StringArray;
    case FieldType::Int32Array:
      return Kind::Int32Array;
    case FieldType::Int64Array:
      return Kind::Int64Array;
    case FieldType::GeoPoint:
      return Kind::GeoPoint;
    case FieldType::FloatArray:
      return Kind::FloatArray;
    case FieldType::BoolArray:
      return Kind::BoolArray;
    case FieldType::GeoPointArray:
      return Kind::GeoPointArray;
    // Listed without a default label, so that a compiler can warn when a new type is not handled.
    // These types end as Null, which encode_document writes as an absent slot.
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  return Kind::Null;
}

// The limit comes from the u16 count in front of each array; without this check the cast would cut
// a larger count and the record would no longer match its contents.
std::expected<void, std::string> check_count(std::size_t n, const schema::FieldDef& field) {
  if (n > kMaxU16) {
    return std::unexpected(
        fmt::format("field '{}' has {} elements, more than the 65535 a record holds", field.name, n));
  }
  return {};
}

std::expected<void, std::string> check_text(std::size_t n, const schema::FieldDef& field) {
  if (n > kMaxU32) {
    return std::unexpected(fmt::format("field '{}' holds a text of {} bytes, more than a record "
                                       "holds",
                                       field.name, n));
  }
  return {};
}

// Writes the value of a present slot (after its presence byte); `v` has the field's kind.
std::expected<void, std::string> write_value(Writer& w, const FieldValue& v,
                                             const schema::FieldDef& field) {
  switch (v.kind()) {
    case Kind::String: {
      const auto& s = std::get<std::string>(v.v);
      // Checked before the length is written, since the cast below would cut a larger size.
      if (auto ok = check_text(s.size(), field); !ok) return ok;
      w.u32(static_cast<std::uint32_t>(s.size()));
      w.bytes(s);
      return {};
    }
    case Kind::Int32:
      w.i32(std::get<std::int32_t>(v.v));
      return {};
    case Kind::Int64:
      w.i64(std::get<std::int64_t>(v.v));
      return {};
    case Kind::Float:
      w.f64(std::get<double>(v.v));
      return {};
    case Kind::Bool:
      w.u8(std::get<bool>(v.v) ? 1 : 0);
      return {};
    case Kind::GeoPoint: {
      const auto& p = std::get<schema::LatLng>(v.v);
      w.f64(p.lat);
      w.f64(p.lng);
      return {};
    }
    case Kind::StringArray: {
      const auto& list = std::get<schema::OptStringList>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      // Each element has its own presence byte, so a missing string differs from an empty one. The
      // list "ab", missing is stored as 00 02, then 01, 00 00 00 02, 61 62, then 00.
      for (const auto& e : list) {
        if (!e) {
          w.u8(0);
          continue;
        }
        if (auto ok = check_text(e->size(), field); !ok) return ok;
        w.u8(1);
        w.u32(static_cast<std::uint32_t>(e->size()));
        w.bytes(*e);
      }
      return {};
    }
    case Kind::Int32Array: {
      const auto& list = std::get<schema::OptInt32List>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      for (const auto& e : list) {
        // A missing element takes only its zero byte, so elements differ in size and have to be
        // read in order.
        w.u8(e ? 1 : 0);
        if (e) w.i32(*e);
      }
      return {};
    }
    case Kind::Int64Array: {
      const auto& list = std::get<schema::OptInt64List>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      for (const auto& e : list) {
        w.u8(e ? 1 : 0);
        if (e) w.i64(*e);
      }
      return {};
    }
    case Kind::BoolArray: {
      const auto& list = std::get<std::vector<std::uint8_t>>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      for (std::uint8_t e : list) {
        // The marker for a missing element is tested first, because the other branch would store
        // it as a real true or false.
        if (e == schema::kBoolMissing) {
          w.u8(0);
        } else {
          w.u8(1);
          w.u8(e != 0 ? 1 : 0);
        }
      }
      return {};
    }
    case Kind::FloatArray: {
      const auto& list = std::get<std::vector<float>>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      // Elements here have no presence byte, unlike the optional lists above; the count alone
      // fixes the size, at four bytes each.
      for (float e : list) w.f32(e);
      return {};
    }
    case Kind::GeoPointArray: {
      const auto& list = std::get<std::vector<schema::LatLng>>(v.v);
      if (auto ok = check_count(list.size(), field); !ok) return ok;
      w.u16(static_cast<std::uint16_t>(list.size()));
      for (const auto& p : list) {
        w.f64(p.lat);
        w.f64(p.lng);
      }
      return {};
    }
    // Not reached from encode_document, which writes Null as an absent slot before it would call
    // this function.
    case Kind::Null:
      break;
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_document(
    const schema::TypedDocument& doc, FieldList fields) {
  if (doc.id.size() > kMaxU16) {
    return std::unexpected(
        fmt::format("external id of {} bytes is longer than the 65535 a record holds",
                    doc.id.size()));
  }
  if (fields.size() > kMaxU16) {
    return std::unexpected(fmt::format("schema of {} fields has more than a record holds",
                                       fields.size()));
  }
  std::vector<std::uint8_t> out;
  // Five bytes cover the id length, language and field count; nine per field cover a presence byte
  // and an 8-byte value. A 3-byte id and four fields reserve 5 + 3 + 36 = 44 bytes, and longer
  // values make the vector grow.
  out.reserve(5 + doc.id.size() + fields.size() * 9);
  Writer w(out);
  w.u16(static_cast<std::uint16_t>(doc.id.size()));
  w.bytes(doc.id);
  w.u8(static_cast<std::uint8_t>(doc.language));
  w.u16(static_cast<std::uint16_t>(fields.size()));

  // Limits the search to ids that have a value, so the index used below is valid in both vectors.
  const std::size_t n = std::min(doc.field_ids.size(), doc.values.size());
  const auto ids_begin = doc.field_ids.begin();
  const auto ids_end = ids_begin + static_cast<std::ptrdiff_t>(n);
  for (std::size_t p = 0; p < fields.size(); ++p) {
    // A field's id is its position in `fields`, and the binary search needs the document's ids in
    // ascending order. With ids 0 and 2, position 1 lands on 2, does not match and is written as
    // absent.
    const auto it = std::lower_bound(ids_begin, ids_end, p);
    const FieldValue* value = nullptr;
    if (it != ids_end && *it == p) value = &doc.values[static_cast<std::size_t>(it - ids_begin)];
    const Kind want = kind_for(fields[p].type);
    // A value whose kind differs from the schema's is stored as absent and is not an error. The
    // zero byte is still needed, because slots are told apart only by their position.
    if (value == nullptr || want == Kind::Null || value->kind() != want) {
      w.u8(0);
      continue;
    }
    w.u8(1);
    if (auto ok = write_value(w, *value, fields[p]); !ok) return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace halvex::persistence
