// FieldType, VecDist and IndexMode: the small enums of a schema.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace halvex::schema {

// A field's type: a 16-bit code plus, for FloatArray, the vector dimension.
// Codes are stored in every binary format; never renumber.
struct FieldType {
  enum Code : std::uint16_t {
    Text = 0,
    String = 1,
    Int32 = 2,
    Int64 = 3,
    Float64 = 4,
    Bool = 5,
    StringArray = 6,
    Int32Array = 7,
    Int64Array = 8,
    GeoPoint = 9,
    FloatArray = 10,
    StringStar = 11,
    BoolArray = 12,
    GeoPointArray = 13,
    Object = 14,
    ObjectArray = 15,
    Auto = 16,
  };
  static constexpr int kCount = 17;

  Code code = String;
  std::uint16_t dim = 0;  // vector dimension; FloatArray only, set by Schema::prepare

  constexpr FieldType() = default;
  constexpr FieldType(Code c, std::uint16_t d = 0) : code(c), dim(d) {}  // NOLINT: implicit

  // Exact, case-sensitive type string ("string", "int32[]", ...). "string" gives String;
  // nothing gives Text. Fails with "Unknown field type: `{}`".
  static Result<FieldType> from_type_str(std::string_view s);
  // The type for a stored 16-bit code; nullopt above 16.
  static std::optional<FieldType> from_code(std::uint16_t code);

  // The type string written back (Text writes "string").
  std::string_view type_str() const;

  bool is_array() const;  // any list type: string[], string*, int32[], ..., geopoint[]

  bool operator==(const FieldType&) const = default;
  // Comparing with a bare code ignores the dimension.
  friend constexpr bool operator==(FieldType t, Code c) { return t.code == c; }
};

// Distance of a vector field. Stored as one byte; 3 stands for none.
enum class VecDist : std::uint8_t { Cosine = 0, Ip = 1, L2 = 2 };
inline constexpr std::uint8_t kVecDistNone = 3;

std::string_view vec_dist_name(VecDist d);
std::optional<VecDist> vec_dist_from_name(std::string_view name);

// How a collection takes writes.
enum class IndexMode : std::uint8_t { Batch = 0, Realtime = 1 };

std::string_view index_mode_name(IndexMode m);
std::optional<IndexMode> index_mode_from_name(std::string_view name);

}  // namespace halvex::schema
