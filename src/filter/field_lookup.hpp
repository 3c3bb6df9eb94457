// FieldLookup: how the filter parser resolves field names to ids and types.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvex::filter {

// The schema's 16-bit field type codes that change how a condition parses.
namespace field_type_code {
inline constexpr std::uint16_t kText = 0;
inline constexpr std::uint16_t kString = 1;
inline constexpr std::uint16_t kInt32 = 2;
inline constexpr std::uint16_t kInt64 = 3;
inline constexpr std::uint16_t kFloat64 = 4;
inline constexpr std::uint16_t kBool = 5;
inline constexpr std::uint16_t kStringArray = 6;
inline constexpr std::uint16_t kInt32Array = 7;
inline constexpr std::uint16_t kInt64Array = 8;
inline constexpr std::uint16_t kGeoPoint = 9;
inline constexpr std::uint16_t kFloatArray = 10;
inline constexpr std::uint16_t kStringStar = 11;
inline constexpr std::uint16_t kBoolArray = 12;
inline constexpr std::uint16_t kGeoPointArray = 13;
}  // namespace field_type_code

// A schema field as the parser sees it.
struct FilterField {
  std::uint16_t id = 0;
  std::uint16_t type_code = 0;  // a field_type_code value
};

// Name-to-field resolution of one collection's schema: exact, case-sensitive.
// Implementations must be safe to call from the parsing thread while the schema is shared.
class FieldLookup {
 public:
  virtual ~FieldLookup() = default;
  virtual std::optional<FilterField> find_field(std::string_view name) const = 0;
};

}  // namespace halvex::filter
