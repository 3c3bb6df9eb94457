// TypedDocument::from_json: typing a JSON document by its schema.
#include "schema/typed_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <optional>

#include "common/json_write.hpp"
#include "schema/document_checks.hpp"
#include "schema/flat_view.hpp"
#include "schema/schema_def.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// The kind named in conversion messages.
std::string_view kind_name(const json::value& v) {
  // The three numeric kinds share one word, so 1.5 sent to an int32 field reads "expected int32,
  // got number".
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "null";
}

// An integer number within [lo, hi]; floats (also whole ones) never qualify.
std::optional<std::int64_t> as_integer(const json::value& v, std::int64_t lo, std::int64_t hi) {
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    if (i >= lo && i <= hi) return i;
    return std::nullopt;
  }
  // The comparison is made unsigned, before the cast: 9223372036854775808 is refused instead of
  // wrapping to a negative number. A negative hi must be ruled out first, since its cast would
  // give a huge bound. lo is not tested on this branch, which holds as long as callers pass a lo
  // of zero or less.
  if (v.is_uint64()) {
    std::uint64_t u = v.get_uint64();
    if (hi >= 0 && u <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Integers are accepted where a float is wanted, so 5 reads as 5.0. Beyond 2^53 the cast may
// round: 9007199254740993 becomes 9007199254740992.
std::optional<double> as_number(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    default:
      return std::nullopt;
  }
}

using Conv = std::expected<FieldValue, std::string>;

// Messages built here carry no field name; from_json adds it through field_fault_text.
std::unexpected<std::string> refuse(std::string msg) {
  return std::unexpected<std::string>(std::move(msg));
}
std::unexpected<std::string> expected_got(std::string_view what, const json::value& v) {
  return refuse(fmt::format("expected {}, got {}", what, kind_name(v)));
}

// The 32-bit bounds are widened to int64 so that both integer widths share as_integer.
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// A null element is kept as an empty optional, so length and positions match the JSON array: ["a",
// null] gives two entries. The first element of another kind refuses the whole array.
Conv convert_string_array(const json::array& arr) {
  OptStringList out;
  out.reserve(arr.size());
  for (const json::value& el : arr) {
    if (el.is_null()) {
      out.emplace_back(std::nullopt);
    } else if (el.is_string()) {
      out.emplace_back(std::string(el.get_string()));
    } else {
      return refuse("expected string or null in array");
    }
  }
  return FieldValue(std::move(out));
}

// lo and hi must lie within T's range, because the narrowing cast relies on as_integer having
// bounded the value. Nulls are kept as empty optionals, as in string arrays.
template <class T>
Conv convert_int_array(const json::array& arr, std::int64_t lo, std::int64_t hi) {
  std::vector<std::optional<T>> out;
  out.reserve(arr.size());
  for (const json::value& el : arr) {
    if (el.is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto i = as_integer(el, lo, hi);
    if (!i) return refuse("expected int or null in array");
    out.emplace_back(static_cast<T>(*i));
  }
  return FieldValue(std::move(out));
}

// Accepts two spellings, latitude first in the pair: [48.85, 2.35] and {"lat": 48.85, "lng": 2.35}
// give the same LatLng. Other members of the object form are ignored.
Conv convert_geopoint(const json::value& v) {
  if (v.is_array()) {
    const json::array& arr = v.get_array();
    // The length is checked before arr[0] and arr[1] are read. For a wrong length the message
    // still ends in "got array", as it names the kind and not the size.
    if (arr.size() != 2) return expected_got("[lat, lng] or {lat, lng}", v);
    auto lat = as_number(arr[0]);
    if (!lat) return refuse("expected float for lat");
    auto lng = as_number(arr[1]);
    if (!lng) return refuse("expected float for lng");
    if (auto fault = geopoint_fault(*lat, *lng)) return refuse(std::move(*fault));
    return FieldValue(LatLng{*lat, *lng});
  }
  if (v.is_object()) {
    const json::object& obj = v.get_object();
    const json::value* lat_v = obj.if_contains("lat");
    // A missing member and one that is not a number end in the same message.
    auto lat = lat_v ? as_number(*lat_v) : std::nullopt;
    if (!lat) return refuse("expected 'lat' float in geopoint");
    const json::value* lng_v = obj.if_contains("lng");
    auto lng = lng_v ? as_number(*lng_v) : std::nullopt;
    if (!lng) return refuse("expected 'lng' float in geopoint");
    if (auto fault = geopoint_fault(*lat, *lng)) return refuse(std::move(*fault));
    return FieldValue(LatLng{*lat, *lng});
  }
  return expected_got("[lat, lng] or {lat, lng}", v);
}

// Stricter than the single geopoint: elements must be pairs, so the {lat, lng} form is refused
// here, and so is a null element.
Conv convert_geopoint_array(const json::array& arr) {
  std::vector<LatLng> out;
  out.reserve(arr.size());
  for (const json::value& el : arr) {
    if (!el.is_array() || el.get_array().size() != 2) {
      return refuse("expected [lat, lng] pair in geopoint[]");
    }
    auto lat = as_number(el.get_array()[0]);
    if (!lat) return refuse("invalid lat");
    auto lng = as_number(el.get_array()[1]);
    if (!lng) return refuse("invalid lng");
    if (auto fault = geopoint_fault(*lat, *lng)) return refuse(std::move(*fault));
    out.push_back(LatLng{*lat, *lng});
  }
  return FieldValue(std::move(out));
}

// Converts a present, non-null value by the field's type.
Conv convert(FieldType type, const json::value& v) {
  // Kinds are matched without parsing or rounding: for an int32 field "5" and 5.0 are both
  // refused, while a float field takes the integer 5.
  switch (type.code) {
    case FieldType::Text:
    case FieldType::String:
      if (!v.is_string()) return expected_got("string", v);
      return FieldValue(std::string(v.get_string()));
    case FieldType::Int32: {
      auto i = as_integer(v, kI32Min, kI32Max);
      if (!i) return expected_got("int32", v);
      return FieldValue(static_cast<std::int32_t>(*i));
    }
    case FieldType::Int64: {
      auto i = as_integer(v, kI64Min, kI64Max);
      if (!i) return expected_got("int64", v);
      return FieldValue(*i);
    }
    case FieldType::Float64: {
      auto d = as_number(v);
      if (!d) return expected_got("float", v);
      if (auto fault = float_fault(*d)) return refuse(std::move(*fault));
      return FieldValue(*d);
    }
    case FieldType::Bool:
      if (!v.is_bool()) return expected_got("bool", v);
      return FieldValue(v.get_bool());
    case FieldType::StringStar:
      // A lone string is stored as a list of one, so "a" and ["a"] give the same value. Everything
      // else continues into the array case, which refuses what is not an array.
      if (v.is_string()) return FieldValue(OptStringList{std::string(v.get_string())});
      [[fallthrough]];
    case FieldType::StringArray:
      if (!v.is_array()) return expected_got("array", v);
      return convert_string_array(v.get_array());
    case FieldType::Int32Array:
      if (!v.is_array()) return expected_got("array", v);
      return convert_int_array<std::int32_t>(v.get_array(), kI32Min, kI32Max);
    case FieldType::Int64Array:
      if (!v.is_array()) return expected_got("array", v);
      return convert_int_array<std::int64_t>(v.get_array(), kI64Min, kI64Max);
    case FieldType::FloatArray: {
      if (!v.is_array()) return expected_got("array", v);
      std::vector<float> out;
      out.reserve(v.get_array().size());
      for (const json::value& el : v.get_array()) {
        // A null element has no number and is refused below, unlike in the string, int and bool
        // arrays, whose stored forms have a mark for a missing element.
        auto d = as_number(el);
        // Beyond the float range the element would become an infinity: refused.
        if (!d || std::abs(*d) > std::numeric_limits<float>::max()) {
          return refuse("expected float in array");
        }
        out.push_back(static_cast<float>(*d));
      }
      // A vector field takes exactly num_dim values.
      if (type.dim > 0 && out.size() != type.dim) {
        // A dim of 0 sets no length. With dim 3, an array of two numbers gives "expected 3
        // dimensions, got 2".
        return refuse(fmt::format("expected {} dimensions, got {}", type.dim, out.size()));
      }
      return FieldValue(std::move(out));
    }
    case FieldType::BoolArray: {
      if (!v.is_array()) return expected_got("array", v);
      // Bytes rather than bools, because there is a third state: [true, null, false] is stored as
      // 1, kBoolMissing, 0.
      std::vector<std::uint8_t> out;
      out.reserve(v.get_array().size());
      for (const json::value& el : v.get_array()) {
        if (el.is_null()) {
          out.push_back(kBoolMissing);
        } else if (el.is_bool()) {
          out.push_back(el.get_bool() ? 1 : 0);
        } else {
          return refuse("expected bool or null in array");
        }
      }
      return FieldValue(std::move(out));
    }
    case FieldType::GeoPoint:
      return convert_geopoint(v);
    case FieldType::GeoPointArray:
      if (!v.is_array()) return expected_got("array", v);
      return convert_geopoint_array(v.get_array());
    // These types have no conversion: control reaches the default FieldValue below, which counts
    // as a success and not as a refusal.
    case FieldType::Object:
    case FieldType::ObjectArray:
    case FieldType::Auto:
      break;
  }
  return FieldValue();
}

std::unexpected<Error> bad(std::string msg) { return fail(ErrorKind::BadRequest, std::move(msg)); }

// Numeric ids become their text, so 42 and "42" name the same document. Null, bools, arrays and
// objects give nothing.
std::optional<std::string> id_text(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return std::to_string(v.get_int64());
    case json::kind::uint64:
      return std::to_string(v.get_uint64());
    case json::kind::double_:
      return common::format_json_f64(v.get_double());
    default:
      return std::nullopt;
  }
}

// A template, so that the caller's lookup works for both plain and flattened documents. "locale"
// is consulted only when "language" is absent: a "language" that is null or not recognised leads
// to English even if "locale" holds a known name.
template <class Lookup>
Language document_language(const Lookup& member) {
  const json::value* lang = member("language");
  if (!lang) lang = member("locale");
  if (lang && lang->is_string()) {
    if (auto l = language_from_name(lang->get_string())) return *l;
  }
  return Language::English;
}

}  // namespace

// The first fault ends the typing and is the one reported, with id faults ahead of field faults.
// The loop is driven by the schema, so members it does not name are ignored.
Result<TypedDocument> TypedDocument::from_json(const json::value& doc, const Schema& schema,
                                               std::uint32_t doc_number) {
  if (!doc.is_object()) return bad("Expected JSON object");
  const json::object& obj = doc.get_object();
  // With nested fields on, every lookup reads the flattened form.
  FlatView flat;
  if (schema.enable_nested_fields) {
    auto view = FlatView::build(obj);
    if (!view) return std::unexpected(std::move(view.error()));
    // Moved to the outer variable because member, and the pointers it returns, read the view until
    // the function ends.
    flat = std::move(*view);
  }
  auto member = [&](std::string_view key) -> const json::value* {
    return schema.enable_nested_fields ? flat.find(key) : obj.if_contains(key);
  };

  const json::value* id = member("id");
  auto id_str = id ? id_text(*id) : std::nullopt;
  // An absent id and one of an unsupported kind share this message; an empty string gets its own
  // below.
  if (!id_str) return bad("Missing or invalid 'id' field");
  if (id_str->empty()) return bad(std::string(kEmptyIdText));

  TypedDocument out;
  out.id = std::move(*id_str);
  out.doc_number = doc_number;
  out.language = document_language(member);
  out.field_ids.reserve(schema.fields.size());
  out.values.reserve(schema.fields.size());

  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldDef& f = schema.fields[i];
    // Skipped before the lookup, so such a field stores nothing and raises no error even when the
    // document has a member of that name.
    if (f.is_discoverable()) continue;
    const json::value* v = member(f.name);
    if (!v || v->is_null()) {
      // An explicit null counts as absence: an optional field stores no entry, a required one
      // refuses the document.
      if (!is_required_field(f)) continue;
      return bad(missing_required_text(f.name));
    }
    auto value = convert(f.type, *v);
    if (!value) return bad(field_fault_text(f.name, value.error()));
    // Position in the list, not f.field_id: the two agree on a prepared schema and the
    // position is always right.
    out.field_ids.push_back(static_cast<std::uint16_t>(i));
    // Both vectors must grow together. Since i only rises, field_ids comes out ascending, which
    // the binary search in value_of depends on.
    out.values.push_back(std::move(*value));
  }
  return out;
}

const FieldValue* TypedDocument::value_of(std::uint16_t field_id) const {
  // lower_bound stops at the first id not below the wanted one, so equality must be tested after
  // it. With field_ids {0, 2, 5}, asking for 2 gives position 1, while asking for 3 stops at 5 and
  // returns nullptr.
  auto it = std::lower_bound(field_ids.begin(), field_ids.end(), field_id);
  if (it == field_ids.end() || *it != field_id) return nullptr;
  const auto pos = static_cast<std::size_t>(it - field_ids.begin());
  // The vectors are public and could differ in length, so the position is checked before it is
  // used on values.
  if (pos >= values.size()) return nullptr;
  return values[pos].is_null() ? nullptr : &values[pos];
}

}  // namespace halvex::schema
