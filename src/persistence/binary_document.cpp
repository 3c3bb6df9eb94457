// Writer, decoder and skipper of the binary document encoding (layout in
// binary_document.hpp).
#include "persistence/binary_document.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "schema/document_checks.hpp"
#include "schema/field_value.hpp"

namespace halvex::persistence {

// Converts documents to big-endian records and back. A record holds the id, the language, a field
// count, and then for each schema field a presence byte and, if set, the value. It carries no type
// information, so writer, decoder, skipper and fault finder must all walk the same schema in the
// same order and change together. The bulk decoders either decode record after record or first
// skip through the data for record starts and then decode in parallel. Decoded text goes through
// the UTF-8 check, which returns the fault as a message with the byte index.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // These bounds hold for the second byte alone; later bytes use 80 to BF. Lead E0 and F0 raise
    // the lower bound to bar overlong forms, ED lowers the upper one to bar surrogates, and F4
    // lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80 to BF cannot lead a sequence, C0 and C1 would lead overlong forms, and F5 to FF
      // lie beyond Unicode.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Bytes of the sequence that are valid so far (the lead byte included).
    std::size_t good = 1;
    for (; good < width; ++good) {
      // Text that ends inside a so far valid sequence gets its own message. The bytes E2 82 at the
      // end give an incomplete sequence from index 0, while E2 82 41 gives an invalid sequence of
      // 2 bytes from index 0.
      if (i + good >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char b = p[i + good];
      const unsigned char min = good == 1 ? lo : 0x80;
      const unsigned char max = good == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

namespace {

using schema::FieldType;
using schema::FieldValue;

// Batches up to this many records are decoded on the calling thread; larger ones may go parallel.
constexpr std::uint32_t kSequentialLimit = 100;
// Batch size of decode_documents_chunked. It lies above kSequentialLimit, so full batches take the
// parallel path unless the caller of decode_documents asks otherwise.
constexpr std::uint32_t kChunkRecords = 5000;

std::string_view type_display_base(FieldType::Code code) {
  switch (code) {
    case FieldType::Text:
      return "Text";
    case FieldType::String:
      return "String";
    case FieldType::Int32:
      return "Int32";
    case FieldType::Int64:
      return "Int64";
    case FieldType::Float64:
      return "Float64";
    case FieldType::Bool:
      return "Bool";
    case FieldType::StringArray:
      return "StringArray";
    case FieldType::Int32Array:
      return "Int32Array";
    case FieldType::Int64Array:
      return "Int64Array";
    case FieldType::GeoPoint:
      return "GeoPoint";
    case FieldType::FloatArray:
      return "FloatArray";
    case FieldType::StringStar:
      return "StringStar";
    case FieldType::BoolArray:
      return "BoolArray";
    case FieldType::GeoPointArray:
      return "GeoPointArray";
    case FieldType::Object:
      return "Object";
    case FieldType::ObjectArray:
      return "ObjectArray";
    case FieldType::Auto:
      return "Auto";
  }
  // Reached for a code outside the enumerators. The switch has no default, so a compiler can warn
  // when a new type is not handled.
  return "Unknown";
}

std::string type_display(const schema::FieldDef& f) {
  if (f.type.code == FieldType::FloatArray) {
    // The field's own num_dim wins over the dimension in its type. Doubled braces print as single
    // ones, for example FloatArray { num_dim: 384 }.
    return fmt::format("FloatArray {{ num_dim: {} }}", f.num_dim.value_or(f.type.dim));
  }
  return std::string(type_display_base(f.type.code));
}

// Returned by read_value and skip_value when such a field is marked present. encode_document
// writes these fields as absent, so its own records do not lead here.
constexpr std::string_view kNoDirectValue = "object/object[]/auto fields carry no direct value";

// Bounds-checked big-endian reading over one buffer.
class Reader {
 public:
  Reader(Bytes data, std::size_t pos) : data_(data), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  // advance can carry pos_ beyond the data. Without the comparison the subtraction would wrap to a
  // huge number and the following reads would go out of bounds.
  std::size_t left() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }

  template <class T>
  std::expected<T, std::string> read(std::string_view what) {
    // A short read leaves the position where it was.
    if (left() < sizeof(T))
      return std::unexpected(fmt::format("unexpected end of data reading {}", what));
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U v = 0;
    // Shifts in the high byte first: the bytes 01 2C become 0x012C, which is 300.
    for (std::size_t k = 0; k < sizeof(T); ++k) v = static_cast<U>((v << 8) | data_[pos_ + k]);
    pos_ += sizeof(T);
    // Reinterprets the same bits as the signed or floating type asked for, so NaN payloads and
    // negative numbers come through unchanged.
    return std::bit_cast<T>(v);
  }

  // `len` bytes as a string checked for UTF-8.
  std::expected<std::string, std::string> text(std::size_t len) {
    // The length comes from the data and can be up to 4 GiB, so it is compared with what is left
    // before a view or a string is made from it.
    if (left() < len) return std::unexpected(std::string("unexpected end of data reading string"));
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), len);
    if (auto fault = utf8_fault(s)) return std::unexpected("invalid UTF-8: " + *fault);
    pos_ += len;
    return std::string(s);
  }

  // Steps `len` bytes; false when they run past the end (position unchanged then).
  bool step(std::size_t len) {
    if (left() < len) return false;
    pos_ += len;
    return true;
  }
  // Steps without checking; the walk checks the position after the value.
  void advance(std::size_t len) { pos_ += len; }
  // A position equal to the size is not past the end, since the last record may finish exactly
  // there.
  bool past_end() const { return pos_ > data_.size(); }

 private:
  Bytes data_;
  std::size_t pos_;
};

// Expands to several statements that declare var and var_r in the current scope, so it cannot be
// the body of an unbraced if, and a name can be used once per scope. The enclosing function must
// return an expected with a string error. Switch cases that use it need their own braces, because
// a later label may not jump over the declarations.
#define HX_TRY_READ(var, expr)                                      \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = *var##_r

// An array value: a u16 count, then per element a presence byte and, when it is set, the
// element as `read_one` reads it; absent elements take `missing`.
template <class List, class ReadOne>
std::expected<FieldValue, std::string> read_optional_list(Reader& r,
                                                          typename List::value_type missing,
                                                          ReadOne read_one) {
  // An Int32Array holding 7 and an absent element takes 8 bytes: 00 02 for the count, 01 00 00 00
  // 07 for the first element and 00 for the second.
  HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
  List list;
  // Each element takes at least its presence byte, so the bytes left bound the reservation when
  // the count claims more than the data holds.
  list.reserve(std::min<std::size_t>(count, r.left()));
  for (std::uint32_t k = 0; k < count; ++k) {
    HX_TRY_READ(present, r.read<std::uint8_t>("u8"));
    if (present == 0) {
      list.push_back(missing);
      continue;
    }
    auto element = read_one(r);
    if (!element) return std::unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
  return FieldValue(std::move(list));
}

// Must read, for each field type, exactly the bytes that write_value produces for the matching
// kind and that skip_value steps over. A difference in width would misplace all the fields after
// it.
std::expected<FieldValue, std::string> read_value(Reader& r, const schema::FieldDef& f) {
  switch (f.type.code) {
    case FieldType::Text:
    case FieldType::String: {
      HX_TRY_READ(len, r.read<std::uint32_t>("u32"));
      HX_TRY_READ(s, r.text(len));
      return FieldValue(std::move(s));
    }
    case FieldType::Int32: {
      HX_TRY_READ(v, r.read<std::int32_t>("i32"));
      return FieldValue(v);
    }
    case FieldType::Int64: {
      HX_TRY_READ(v, r.read<std::int64_t>("i64"));
      return FieldValue(v);
    }
    case FieldType::Float64: {
      HX_TRY_READ(v, r.read<double>("f64"));
      return FieldValue(v);
    }
    case FieldType::Bool: {
      HX_TRY_READ(v, r.read<std::uint8_t>("u8"));
      // Any nonzero byte counts as true, though the writer stores 1.
      return FieldValue(v != 0);
    }
    case FieldType::GeoPoint: {
      HX_TRY_READ(lat, r.read<double>("f64"));
      HX_TRY_READ(lng, r.read<double>("f64"));
      return FieldValue(schema::LatLng{lat, lng});
    }
    case FieldType::StringArray:
    case FieldType::StringStar:
      return read_optional_list<schema::OptStringList>(
          r, std::nullopt, [](Reader& in) -> std::expected<std::string, std::string> {
            HX_TRY_READ(len, in.read<std::uint32_t>("u32"));
            return in.text(len);
          });
    case FieldType::Int32Array:
      return read_optional_list<schema::OptInt32List>(
          r, std::nullopt, [](Reader& in) { return in.read<std::int32_t>("i32"); });
    case FieldType::Int64Array:
      return read_optional_list<schema::OptInt64List>(
          r, std::nullopt, [](Reader& in) { return in.read<std::int64_t>("i64"); });
    case FieldType::BoolArray:
      return read_optional_list<std::vector<std::uint8_t>>(
          r, schema::kBoolMissing, [](Reader& in) -> std::expected<std::uint8_t, std::string> {
            HX_TRY_READ(v, in.read<std::uint8_t>("u8"));
            // Normalizing to 0 or 1 leaves kBoolMissing as the sole other value in the list, so a
            // stored byte cannot pass for the marker.
            return static_cast<std::uint8_t>(v != 0 ? 1 : 0);
          });
    case FieldType::FloatArray: {
      // Vector elements have no presence bytes, unlike the optional lists. The count is not
      // compared with the field's dimension here; check_vector_dimensions does that for a decoded
      // document.
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      std::vector<float> list;
      // Dividing by the element width bounds the reservation by the floats that can still follow:
      // with 40 bytes left, at most 10 are reserved whatever the count says.
      list.reserve(std::min<std::size_t>(count, r.left() / 4));
      for (std::uint32_t k = 0; k < count; ++k) {
        HX_TRY_READ(v, r.read<float>("f32"));
        list.push_back(v);
      }
      return FieldValue(std::move(list));
    }
    case FieldType::GeoPointArray: {
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      std::vector<schema::LatLng> list;
      list.reserve(std::min<std::size_t>(count, r.left() / 16));
      for (std::uint32_t k = 0; k < count; ++k) {
        HX_TRY_READ(lat, r.read<double>("f64"));
        HX_TRY_READ(lng, r.read<double>("f64"));
        list.push_back({lat, lng});
      }
      return FieldValue(std::move(list));
    }
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  return std::unexpected(std::string(kNoDirectValue));
}

std::string field_count_mismatch(std::uint16_t got, std::size_t has) {
  return fmt::format("field count mismatch: got {}, schema has {}", got, has);
}

// The text of `len` bytes at `at` when `check` asks for it and it is not UTF-8.
DecodeStatus check_text(Bytes data, std::size_t at, std::uint32_t len, bool check) {
  // The caller must already have stepped over these bytes, because the view is built without a
  // bounds check.
  if (!check) return {};
  const std::string_view text(reinterpret_cast<const char*>(data.data() + at), len);
  if (auto fault = utf8_fault(text)) return std::unexpected("invalid UTF-8: " + *fault);
  return {};
}

// Steps over one present value (checking its texts are UTF-8 when `check_utf8`); the caller
// checks for a walk past the end.
DecodeStatus skip_value(Reader& r, Bytes data, const schema::FieldDef& f, bool check_utf8) {
  // Variable lengths are checked as they are read, whereas fixed widths are added blindly. A
  // successful return therefore proves nothing until the caller has tested past_end().
  switch (f.type.code) {
    case FieldType::Text:
    case FieldType::String: {
      HX_TRY_READ(len, r.read<std::uint32_t>("u32"));
      // Remember where the text starts before stepping over it, since the check needs the bytes
      // and not the position behind them.
      const std::size_t at = r.pos();
      if (!r.step(len))
        return std::unexpected(std::string("unexpected end of data skipping string"));
      return check_text(data, at, len, check_utf8);
    }
    case FieldType::Int32:
      r.advance(4);
      return {};
    case FieldType::Int64:
    case FieldType::Float64:
      r.advance(8);
      return {};
    case FieldType::Bool:
      r.advance(1);
      return {};
    case FieldType::GeoPoint:
      r.advance(16);
      return {};
    case FieldType::StringArray:
    case FieldType::StringStar: {
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      for (std::uint32_t k = 0; k < count; ++k) {
        HX_TRY_READ(present, r.read<std::uint8_t>("u8"));
        if (present == 0) continue;
        HX_TRY_READ(len, r.read<std::uint32_t>("u32"));
        const std::size_t at = r.pos();
        if (!r.step(len)) {
          return std::unexpected(
              std::string("unexpected end of data skipping string array element"));
        }
        if (auto st = check_text(data, at, len, check_utf8); !st) return st;
      }
      return {};
    }
    case FieldType::Int32Array:
    case FieldType::Int64Array:
    case FieldType::BoolArray: {
      // Width of a present element without its presence byte. An Int64Array of three with the
      // middle one absent takes 2 + 9 + 1 + 9 = 21 bytes.
      const std::size_t width = f.type.code == FieldType::Int32Array   ? 4
                                : f.type.code == FieldType::Int64Array ? 8
                                                                       : 1;
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      for (std::uint32_t k = 0; k < count; ++k) {
        HX_TRY_READ(present, r.read<std::uint8_t>("u8"));
        if (present == 0) continue;
        // A value cut short surfaces as the next presence read or the end-of-value check.
        r.advance(width);
      }
      return {};
    }
    case FieldType::FloatArray: {
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      // The strict walk of client payloads also holds vectors to their dimension.
      if (check_utf8 && f.type.dim > 0 && count != f.type.dim) {
        return std::unexpected(
            fmt::format("field '{}': expected {} dimensions, got {}", f.name, f.type.dim, count));
      }
      r.advance(std::size_t{count} * 4);
      return {};
    }
    case FieldType::GeoPointArray: {
      HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
      r.advance(std::size_t{count} * 16);
      return {};
    }
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  return std::unexpected(std::string(kNoDirectValue));
}

// ---- writing ----

using Kind = FieldValue::Kind;

// The largest values that the count and length prefixes of a record can hold.
constexpr std::size_t kMaxU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Appends to a vector owned by the caller, which must outlive the writer. Range checks are left to
// the callers, because the u16 and u32 methods take values already narrowed.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(v); }
  void u32(std::uint32_t v) { be(v); }
  void i32(std::int32_t v) { be(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { be(static_cast<std::uint64_t>(v)); }
  void f32(float v) { be(std::bit_cast<std::uint32_t>(v)); }
  void f64(double v) { be(std::bit_cast<std::uint64_t>(v)); }
  void bytes(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }

 private:
  template <class U>
  void be(U v) {
    // Emits the high byte first, mirroring Reader::read: 300 as a u16 gives 01 at shift 8 and 2C
    // at shift 0. The counter has to be signed, since the loop ends when it drops below zero.
    for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) {
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  std::vector<std::uint8_t>& out_;
};

// The value kind a field type stores; Null for object, object[] and auto.
Kind kind_for(FieldType type) {
  // encode_document compares this kind with the value's own before writing. write_value goes by
  // the kind and read_value by the field type, so this mapping is what keeps the two in step.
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
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  return Kind::Null;
}

std::expected<void, std::string> check_count(std::size_t n, const schema::FieldDef& field) {
  // Without this check the cast to 16 bits would cut the count, for example 65536 to 0, and a
  // reader would take the elements for the next fields.
  if (n > kMaxU16) {
    return std::unexpected(fmt::format(
        "field '{}' has {} elements, more than the 65535 a record holds", field.name, n));
  }
  return {};
}

std::expected<void, std::string> check_text(std::size_t n, const schema::FieldDef& field) {
  // Same reason as for counts, with the 32-bit length prefix of a text.
  if (n > kMaxU32) {
    return std::unexpected(
        fmt::format("field '{}' holds a text of {} bytes, more than a record "
                    "holds",
                    field.name, n));
  }
  return {};
}

// Writes the value of a present slot (after its presence byte); `v` has the field's kind.
std::expected<void, std::string> write_value(Writer& w, const FieldValue& v,
                                             const schema::FieldDef& field) {
  // Several kinds can fail on a count or text length after earlier bytes have been appended, so on
  // error the output holds a partial record that the caller has to drop.
  switch (v.kind()) {
    case Kind::String: {
      const auto& s = std::get<std::string>(v.v);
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
      for (const auto& e : list) {
        // An absent string is a single 0 byte with no length, which keeps it distinct from an
        // empty string, stored as 1 followed by a zero length.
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
        // Test for the marker first; otherwise the nonzero test below would store a missing
        // element as true.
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
      // No presence bytes here or for geopoint lists, matching the dense reads in read_value.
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
    // encode_document stores object and auto fields as absent before it gets here, so a Null value
    // has nothing to write.
    case Kind::Null:
      break;
  }
  return {};
}

}  // namespace

std::size_t max_records_in(std::size_t size, std::size_t field_count) {
  // The smallest record has 2 bytes of id length, 1 of language, 2 of field count and a presence
  // byte per field. With 15 fields that is 20 bytes, so 1,000 bytes give 1000 / 20 + 1 = 51. The
  // result is an upper bound meant for reservations, not a count.
  return size / (5 + field_count) + 1;
}

// On success position moves to the byte after the record; on any error it stays where it was. The
// document number is not part of the record, so the caller supplies it.
DecodedDocument decode_document(Bytes data, FieldList fields, std::size_t& position,
                                std::uint32_t number) {
  Reader r(data, position);
  schema::TypedDocument doc;
  doc.doc_number = number;
  {
    HX_TRY_READ(id_len, r.read<std::uint16_t>("u16"));
    HX_TRY_READ(id, r.text(id_len));
    doc.id = std::move(id);
  }
  HX_TRY_READ(lang, r.read<std::uint8_t>("u8"));
  // A language byte outside 1 to 16 falls back to English and does not fail the record.
  doc.language =
      lang >= 1 && lang <= 16 ? static_cast<schema::Language>(lang) : schema::Language::English;
  HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
  // Values are matched to fields by position alone, so a record written under a schema with
  // another number of fields cannot be read with this one.
  if (count != fields.size()) return std::unexpected(field_count_mismatch(count, fields.size()));
  for (std::size_t p = 0; p < fields.size(); ++p) {
    HX_TRY_READ(present, r.read<std::uint8_t>("u8"));
    // An absent field leaves no entry at all, so the decoded lists can be shorter than the schema.
    if (present == 0) continue;
    auto value = read_value(r, fields[p]);
    if (!value) {
      return std::unexpected(fmt::format("field[{}] '{}' (expected {}): {}", p, fields[p].name,
                                         type_display(fields[p]), value.error()));
    }
    // The ids come out in ascending order because p only grows, which is the order
    // encode_document's binary search needs. values[k] belongs to field_ids[k], so both lists must
    // grow together.
    doc.field_ids.push_back(static_cast<std::uint16_t>(p));
    doc.values.push_back(std::move(*value));
  }
  position = r.pos();
  return doc;
}

// Looks for content a well-formed record should not carry: an empty id, a missing required field,
// or a number that the schema checks refuse. It returns the first fault in field order. No value
// means either that none was found or that the record could not be walked, so the caller needs
// skip_document to tell these apart.
std::optional<std::string> record_document_fault(Bytes data, FieldList fields,
                                                 std::size_t position) {
  Reader r(data, position);
  auto id_len = r.read<std::uint16_t>("u16");
  if (!id_len) return std::nullopt;  // not a whole record: skip_document's to report
  if (*id_len == 0) return std::string(schema::kEmptyIdText);
  // Steps over the id text and the language byte without judging either.
  if (!r.step(*id_len) || !r.step(1)) return std::nullopt;
  auto count = r.read<std::uint16_t>("u16");
  if (!count || *count != fields.size()) return std::nullopt;
  auto field_fault = [](const schema::FieldDef& f, const std::string& fault) {
    return schema::field_fault_text(f.name, fault);
  };
  for (const auto& f : fields) {
    auto present = r.read<std::uint8_t>("u8");
    if (!present) return std::nullopt;
    if (*present == 0) {
      // Absence is a fault for a required field and fine for the others.
      if (schema::is_required_field(f)) return schema::missing_required_text(f.name);
      continue;
    }
    switch (f.type.code) {
      case FieldType::Float64: {
        auto v = r.read<double>("f64");
        if (!v) return std::nullopt;
        if (auto fault = schema::float_fault(*v)) return field_fault(f, *fault);
        break;
      }
      case FieldType::GeoPoint: {
        auto lat = r.read<double>("f64");
        // Both coordinates are read before either is tested. If the first read runs short, the
        // position has not moved and the second runs short too.
        auto lng = r.read<double>("f64");
        if (!lat || !lng) return std::nullopt;
        if (auto fault = schema::geopoint_fault(*lat, *lng)) return field_fault(f, *fault);
        break;
      }
      case FieldType::FloatArray: {
        auto n = r.read<std::uint16_t>("u16");
        if (!n) return std::nullopt;
        for (std::uint32_t k = 0; k < *n; ++k) {
          auto v = r.read<float>("f32");
          if (!v) return std::nullopt;
          // Stops at the first refused element, so a long vector with several bad numbers yields
          // one message.
          if (auto fault = schema::float_element_fault(*v)) return field_fault(f, *fault);
        }
        break;
      }
      case FieldType::GeoPointArray: {
        auto n = r.read<std::uint16_t>("u16");
        if (!n) return std::nullopt;
        for (std::uint32_t k = 0; k < *n; ++k) {
          auto lat = r.read<double>("f64");
          auto lng = r.read<double>("f64");
          if (!lat || !lng) return std::nullopt;
          if (auto fault = schema::geopoint_fault(*lat, *lng)) return field_fault(f, *fault);
        }
        break;
      }
      default:
        // The remaining types have no numeric rule to check, so they are stepped over. UTF-8 is
        // not checked on this walk, and a value that runs past the end counts as unreadable.
        if (!skip_value(r, data, f, false) || r.past_end()) return std::nullopt;
        break;
    }
  }
  return std::nullopt;
}

// The counterpart for decoded documents of the dimension check in skip_value, with the same
// message.
DecodeStatus check_vector_dimensions(const schema::TypedDocument& doc, FieldList fields) {
  // Stops at the shorter list, so an id without a value is ignored.
  for (std::size_t k = 0; k < doc.field_ids.size() && k < doc.values.size(); ++k) {
    // Ids beyond the schema are passed over, since there is no field to compare with.
    if (doc.field_ids[k] >= fields.size()) continue;
    const auto& f = fields[doc.field_ids[k]];
    if (f.type.code != FieldType::FloatArray || f.type.dim == 0) continue;
    // A value of another kind gives a null pointer and is not reported here.
    const auto* list = std::get_if<std::vector<float>>(&doc.values[k].v);
    if (list != nullptr && list->size() != f.type.dim) {
      return std::unexpected(fmt::format("field '{}': expected {} dimensions, got {}", f.name,
                                         f.type.dim, list->size()));
    }
  }
  return {};
}

// Follows the same layout as decode_document and also moves position on success alone, so after
// either call the caller can go on with the next record.
DecodeStatus skip_document(Bytes data, FieldList fields, std::size_t& position, bool check_utf8) {
  Reader r(data, position);
  HX_TRY_READ(id_len, r.read<std::uint16_t>("u16"));
  const std::size_t id_at = r.pos();
  if (!r.step(id_len))
    return std::unexpected(std::string("unexpected end of data skipping external_id"));
  if (auto st = check_text(data, id_at, id_len, check_utf8); !st) return st;
  if (!r.step(1)) return std::unexpected(std::string("unexpected end of data skipping language"));
  HX_TRY_READ(count, r.read<std::uint16_t>("u16"));
  if (count != fields.size()) return std::unexpected(field_count_mismatch(count, fields.size()));
  for (const auto& f : fields) {
    HX_TRY_READ(present, r.read<std::uint8_t>("u8"));
    if (present == 0) continue;
    if (auto st = skip_value(r, data, f, check_utf8); !st) return st;
    // For a middle field the next presence read would notice the overrun, but nothing is read
    // after the last one. Without this test a record cut inside its final number would pass, and
    // position would land beyond the data.
    if (r.past_end())
      return std::unexpected(std::string("unexpected end of data skipping field value"));
  }
  position = r.pos();
  return {};
}

// Returns the documents in record order, with record i numbered first_number + i. It is all or
// nothing: one bad record fails the batch. Bytes after the n-th record are not looked at.
DecodedDocuments decode_documents(Bytes data, std::uint32_t n, FieldList fields,
                                  std::uint32_t first_number, DecodeOn on) {
  std::vector<schema::TypedDocument> docs;
  if (n == 0) return docs;
  if (n <= kSequentialLimit || on == DecodeOn::CallingThread) {
    // A count larger than the data can hold reserves no more than the data can hold.
    docs.reserve(std::min<std::size_t>(n, max_records_in(data.size(), fields.size())));
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto doc = decode_document(data, fields, pos, first_number + i);
      // Records are read in order here, so the error is that of the first bad one.
      if (!doc) return std::unexpected(std::move(doc.error()));
      docs.push_back(std::move(*doc));
    }
    return docs;
  }

  // Record starts first: the walk copies nothing, and its bound keeps the reservation within
  // what the payload can hold.
  std::vector<std::size_t> starts;
  starts.reserve(std::min<std::size_t>(n, max_records_in(data.size(), fields.size())));
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    starts.push_back(pos);
    // Records have no length prefix, so a start can be found only by walking all the records
    // before it.
    if (auto st = skip_document(data, fields, pos); !st)
      return std::unexpected(std::move(st.error()));
  }

  // By now the walk has found n whole records, so this size is backed by real data and not by the
  // claimed count alone. Each worker then fills its own slot, which needs no lock.
  docs.resize(n);
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string error;
  tbb::parallel_for(std::size_t{0}, std::size_t{n}, [&](std::size_t i) {
    // Relaxed order is enough because the flag merely saves work; the error text is read after
    // parallel_for has returned.
    if (failed.load(std::memory_order_relaxed)) return;
    // decode_document moves the position it is given, so each worker passes a copy and leaves
    // starts unchanged.
    std::size_t at = starts[i];
    auto doc = decode_document(data, fields, at, first_number + static_cast<std::uint32_t>(i));
    if (doc) {
      docs[i] = std::move(*doc);
      return;
    }
    // The first error wins; a worker that finds the slot busy drops its own.
    std::unique_lock lock(error_mutex, std::try_to_lock);
    // The flag is tested again under the lock, because another worker may have stored its error
    // and released the lock since the test at the top.
    if (lock.owns_lock() && !failed.load(std::memory_order_relaxed)) {
      error = std::move(doc.error());
      failed.store(true, std::memory_order_relaxed);
    }
  });
  // If several records fail, timing decides whose error is returned. Slots of skipped records may
  // still be empty, so docs is dropped as a whole.
  if (failed.load()) {
    std::lock_guard lock(error_mutex);
    return std::unexpected(std::move(error));
  }
  return docs;
}

// Decodes in batches of kChunkRecords, so 12,050 records run as 5000, 5000 and 2050. Each batch
// finds its record starts and decodes before the next one begins.
DecodedDocuments decode_documents_chunked(Bytes data, std::uint32_t n, FieldList fields) {
  std::vector<schema::TypedDocument> all;
  if (n == 0) return all;
  all.reserve(std::min<std::size_t>(n, max_records_in(data.size(), fields.size())));
  std::size_t pos = 0;
  std::uint32_t remaining = n;
  while (remaining > 0) {
    const std::uint32_t k = std::min(remaining, kChunkRecords);
    // Every batch passes 0 as the first number, so doc_number counts within a batch: the record at
    // index 5000 of the result has number 0 again.
    auto chunk = decode_documents(data.subspan(std::min(pos, data.size())), k, fields, 0);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // decode_documents does not report where it stopped, so the same k records are walked once
    // more to bring pos to the start of the next batch.
    for (std::uint32_t i = 0; i < k; ++i) {
      if (auto st = skip_document(data, fields, pos); !st)
        return std::unexpected(std::move(st.error()));
    }
    std::move(chunk->begin(), chunk->end(), std::back_inserter(all));
    remaining -= k;
  }
  return all;
}

// Gives an upper bound without knowing the schema, so it can be far above the real size. An id of
// 2 bytes and a single Int32 value give 5 + 2 + 65535 + 16 = 65558.
std::size_t record_size_bound(const schema::TypedDocument& doc) {
  // Header (id length, language, field count) and a presence byte for every possible field.
  std::size_t bytes = 5 + doc.id.size() + kMaxU16;
  for (const FieldValue& value : doc.values) {
    bytes += std::visit(
        [](const auto& v) -> std::size_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return 4 + v.size();
          } else if constexpr (std::is_same_v<T, schema::OptStringList>) {
            // Two bytes of count and a presence byte per element; the loop adds the length prefix
            // and the text of those present.
            std::size_t n = 2 + v.size();
            for (const auto& e : v) n += e ? 4 + e->size() : 0;
            return n;
          } else if constexpr (std::is_same_v<T, schema::OptInt32List> ||
                               std::is_same_v<T, schema::OptInt64List>) {
            // Each element is taken as a presence byte plus 8 bytes, which is exact for a present
            // Int64 and generous for an Int32.
            return 2 + 9 * v.size();
          } else if constexpr (std::is_same_v<T, std::vector<float>>) {
            return 2 + 4 * v.size();
          } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            return 2 + 2 * v.size();
          } else if constexpr (std::is_same_v<T, std::vector<schema::LatLng>>) {
            return 2 + 16 * v.size();
          } else {
            // Sixteen bytes are the two doubles of a geopoint; the scalars need 8 or fewer.
            return 16;  // a scalar or a geopoint
          }
        },
        value.v);
  }
  return bytes;
}

// The cheap list and id checks come first. As the bound is not below the encoded size, a document
// that passes takes at most max_bytes once encoded.
bool record_fits(const schema::TypedDocument& doc, std::size_t max_bytes) {
  if (doc.id.size() > kMaxRecordIdBytes) return false;
  for (const FieldValue& v : doc.values) {
    // list_size is empty for values that are not lists, and those have no count to check.
    if (auto n = v.list_size(); n && *n > kMaxU16) return false;
  }
  return record_size_bound(doc) <= max_bytes;
}

Error unstorable_document_error() {
  return Error{ErrorKind::BadRequest,
               fmt::format("Document cannot be stored: its id or an array holds more than 65535 "
                           "entries, or it takes more than {} bytes.",
                           kMaxRecordBytes)};
}

// Writes one record for the whole schema, with fields the document lacks marked absent. A failure
// returns the error alone, and the partly filled buffer goes away with it.
std::expected<std::vector<std::uint8_t>, std::string> encode_document(
    const schema::TypedDocument& doc, FieldList fields) {
  if (doc.id.size() > kMaxRecordIdBytes) {
    return std::unexpected(fmt::format(
        "external id of {} bytes is longer than the 65535 a record holds", doc.id.size()));
  }
  if (fields.size() > kMaxU16) {
    return std::unexpected(
        fmt::format("schema of {} fields has more than a record holds", fields.size()));
  }
  std::vector<std::uint8_t> out;
  // A starting guess of a presence byte and an 8-byte scalar per field. Ten fields and a 6-byte id
  // reserve 5 + 6 + 90 = 101 bytes; longer values make the vector grow.
  out.reserve(5 + doc.id.size() + fields.size() * 9);
  Writer w(out);
  w.u16(static_cast<std::uint16_t>(doc.id.size()));
  w.bytes(doc.id);
  w.u8(static_cast<std::uint8_t>(doc.language));
  w.u16(static_cast<std::uint16_t>(fields.size()));

  // Entries beyond the shorter list have no partner and are left out.
  const std::size_t n = std::min(doc.field_ids.size(), doc.values.size());
  const auto ids_begin = doc.field_ids.begin();
  const auto ids_end = ids_begin + static_cast<std::ptrdiff_t>(n);
  for (std::size_t p = 0; p < fields.size(); ++p) {
    // The binary search needs field_ids in ascending order; an id out of order could be missed and
    // its field written as absent. If an id occurs twice, the first entry is the one written.
    const auto it = std::lower_bound(ids_begin, ids_end, p);
    const FieldValue* value = nullptr;
    if (it != ids_end && *it == p) value = &doc.values[static_cast<std::size_t>(it - ids_begin)];
    const Kind want = kind_for(fields[p].type);
    // A value whose kind differs from the field's type is stored as absent, with no error, because
    // the decoder would read its bytes by the field's type.
    if (value == nullptr || want == Kind::Null || value->kind() != want) {
      w.u8(0);
      continue;
    }
    w.u8(1);
    if (auto ok = write_value(w, *value, fields[p]); !ok) return std::unexpected(ok.error());
  }
  // The total is known only after all values are written, so the row limit is tested last.
  if (out.size() > kMaxRecordBytes) {
    return std::unexpected(fmt::format("record of {} bytes is larger than the {} a row holds",
                                       out.size(), kMaxRecordBytes));
  }
  return out;
}

}  // namespace halvex::persistence
