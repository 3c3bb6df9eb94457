// FieldValue: one typed value of one field of a document.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace halvex::schema {

struct LatLng {
  double lat = 0;
  double lng = 0;
  bool operator==(const LatLng&) const = default;
};

using OptStringList = std::vector<std::optional<std::string>>;
using OptInt32List = std::vector<std::optional<std::int32_t>>;
using OptInt64List = std::vector<std::optional<std::int64_t>>;

// Bool array elements: 0 false, 1 true, 2 missing.
inline constexpr std::uint8_t kBoolMissing = 2;

// A tagged union of 13 kinds; `kind()` is the variant index.
struct FieldValue {
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int32,
    Int64,
    Float,
    String,
    StringArray,
    Int32Array,
    Int64Array,
    FloatArray,
    GeoPoint,
    BoolArray,
    GeoPointArray,
  };

  // Alternatives in Kind order.
  using Variant =
      std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                   OptStringList, OptInt32List, OptInt64List, std::vector<float>, LatLng,
                   std::vector<std::uint8_t>, std::vector<LatLng>>;

  Variant v;

  FieldValue() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, FieldValue>)FieldValue(T&& x)
      : v(std::forward<T>(x)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The list length of an array kind, nullopt for scalars, Null and GeoPoint.
  std::optional<std::size_t> list_size() const;

  // The value as JSON: non-finite floats (and coordinates) become null, float[] elements are
  // widened to doubles, missing array elements are null.
  boost::json::value to_json() const;

  // Element `e` of an array kind as JSON; nullopt past the end, for a missing element
  // (a non-finite float element gives null) and for every non-array kind.
  std::optional<boost::json::value> element_to_json(std::size_t e) const;

  bool operator==(const FieldValue&) const = default;
};

// A list of optional strings as a JSON array, null for a missing element.
boost::json::value string_array_to_json(const OptStringList& list);

}  // namespace halvex::schema
