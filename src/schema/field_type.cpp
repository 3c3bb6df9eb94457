// Type strings and names of the schema enums.
#include "schema/field_type.hpp"

#include <fmt/format.h>

#include <array>

namespace halvex::schema {
namespace {

// Indexed by code. Text has no string of its own: it is read as nothing and written as "string".
constexpr std::array<std::string_view, FieldType::kCount> kTypeStrings = {
    "string",   "string",     "int32",   "int64",    "float",   "bool",
    "string[]", "int32[]",    "int64[]", "geopoint", "float[]", "string*",
    "bool[]",   "geopoint[]", "object",  "object[]", "auto",
};

// Indexed by the numeric value of the enum, so the order here must follow VecDist.
constexpr std::array<std::string_view, 3> kVecDistNames = {"cosine", "ip", "l2"};
constexpr std::array<std::string_view, 2> kIndexModeNames = {"batch", "realtime"};

}  // namespace

// The search starts at code 1 because slot 0 holds the same text; starting at 0 would turn
// "string" into Text.
Result<FieldType> FieldType::from_type_str(std::string_view s) {
  for (std::size_t i = FieldType::String; i < kTypeStrings.size(); ++i) {
    if (kTypeStrings[i] == s) return FieldType(static_cast<Code>(i));
  }
  return fail(ErrorKind::BadRequest, fmt::format("Unknown field type: `{}`", s));
}

// The range test has to precede the cast: 16 gives Auto, 17 gives nullopt.
std::optional<FieldType> FieldType::from_code(std::uint16_t code) {
  if (code >= kCount) return std::nullopt;
  return FieldType(static_cast<Code>(code));
}

std::string_view FieldType::type_str() const {
  // `code` is a public member that could hold a value outside the table; such a value is written
  // as "string".
  return code < kCount ? kTypeStrings[code] : std::string_view("string");
}

// ObjectArray falls to the default and is not an array here, although its type string ends in
// brackets.
bool FieldType::is_array() const {
  switch (code) {
    case StringArray:
    case Int32Array:
    case Int64Array:
    case FloatArray:
    case StringStar:
    case BoolArray:
    case GeoPointArray:
      return true;
    default:
      return false;
  }
}

// There is no range check: `d` must be 0 to 2, so a stored kVecDistNone has to be handled before
// calling.
std::string_view vec_dist_name(VecDist d) { return kVecDistNames[static_cast<std::size_t>(d)]; }

std::optional<VecDist> vec_dist_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kVecDistNames.size(); ++i) {
    if (kVecDistNames[i] == name) return static_cast<VecDist>(i);
  }
  return std::nullopt;
}

// As with vec_dist_name, the value is used directly as an index and must be a declared enumerator.
std::string_view index_mode_name(IndexMode m) {
  return kIndexModeNames[static_cast<std::size_t>(m)];
}

std::optional<IndexMode> index_mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kIndexModeNames.size(); ++i) {
    if (kIndexModeNames[i] == name) return static_cast<IndexMode>(i);
  }
  return std::nullopt;
}

}  // namespace halvex::schema
