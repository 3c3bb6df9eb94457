// The checks a client's document passes whatever its encoding: the JSON typing and the
// binary record readers apply the same ones, with the same texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "schema/field_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::schema {

// A field every document must give a value: not optional, not filled by an embedding model,
// not discovered (object, object[], auto take no value of their own).
bool is_required_field(const FieldDef& f);

// The fault of an empty document id.
inline constexpr std::string_view kEmptyIdText = "Document id cannot be empty";

// "Required field '{name}' is missing".
std::string missing_required_text(std::string_view name);
// "Field '{name}': {fault}", the text of a value's fault.
std::string field_fault_text(std::string_view name, std::string_view fault);

// A float value as stored: nullopt when finite, else "expected a finite float".
std::optional<std::string> float_fault(double v);
// A float[] element: nullopt when finite, else "expected float in array".
std::optional<std::string> float_element_fault(float v);
// A coordinate pair: nullopt for a latitude within [-90, 90] and a longitude within
// [-180, 180], else "latitude {} is outside [-90, 90]" or "longitude {} is outside [-180, 180]"
// (NaN is outside both).
std::optional<std::string> geopoint_fault(double lat, double lng);

// The first fault of a typed document: an empty id (kEmptyIdText), then in schema order
// (`fields` is its schema's list) "Required field '{}' is missing" or "Field '{}': {fault}". A
// document typed from JSON carries no non-finite float (JSON has none, and float[] elements beyond
// the float range are refused while typing); the binary readers can.
std::optional<std::string> document_fault(const TypedDocument& doc,
                                          std::span<const FieldDef> fields);

}  // namespace halvex::schema
