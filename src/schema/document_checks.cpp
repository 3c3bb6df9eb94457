// Encoding-independent document checks.
#include "schema/document_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

namespace halvex::schema {

// Decides whether a typed document can be accepted and words the reason when it cannot. Small
// checks each return nullopt or a fault text, value_fault picks the check that suits the value's
// type, and document_fault runs it over the schema's fields and adds the field name. The first
// fault ends the walk, so the schema's order decides which one is reported.
bool is_required_field(const FieldDef& f) {
  return !f.optional && !f.embed && !f.is_discoverable();
}

std::string missing_required_text(std::string_view name) {
  return fmt::format("Required field '{}' is missing", name);
}

std::string field_fault_text(std::string_view name, std::string_view fault) {
  return fmt::format("Field '{}': {}", name, fault);
}

std::optional<std::string> float_fault(double v) {
  if (std::isfinite(v)) return std::nullopt;
  return std::string("expected a finite float");
}

std::optional<std::string> float_element_fault(float v) {
  if (std::isfinite(v)) return std::nullopt;
  return std::string("expected float in array");
}

std::optional<std::string> geopoint_fault(double lat, double lng) {
  // Written as "within" so that NaN fails.
  if (!(lat >= -90.0 && lat <= 90.0)) {
    return fmt::format("latitude {} is outside [-90, 90]", lat);
  }
  if (!(lng >= -180.0 && lng <= 180.0)) {
    return fmt::format("longitude {} is outside [-180, 180]", lng);
  }
  return std::nullopt;
}

namespace {

// Types not tested here pass without a check. In a list, the first bad element gives the text,
// which does not tell its position.
std::optional<std::string> value_fault(const FieldValue& value) {
  if (const auto* d = std::get_if<double>(&value.v)) return float_fault(*d);
  if (const auto* list = std::get_if<std::vector<float>>(&value.v)) {
    for (float f : *list) {
      if (auto fault = float_element_fault(f)) return fault;
    }
    return std::nullopt;
  }
  if (const auto* p = std::get_if<LatLng>(&value.v)) return geopoint_fault(p->lat, p->lng);
  if (const auto* list = std::get_if<std::vector<LatLng>>(&value.v)) {
    for (const LatLng& p : *list) {
      if (auto fault = geopoint_fault(p.lat, p.lng)) return fault;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> document_fault(const TypedDocument& doc,
                                          std::span<const FieldDef> fields) {
  if (doc.id.empty()) return std::string(kEmptyIdText);
  // Ids and values are parallel lists. Taking the shorter length keeps the walk inside both.
  const std::size_t n = std::min(doc.field_ids.size(), doc.values.size());
  std::size_t k = 0;  // field_ids ascend: one walk beside the schema
  for (std::size_t p = 0; p < fields.size(); ++p) {
    while (k < n && doc.field_ids[k] < p) ++k;
    // With field_ids {0, 2}, position 1 finds k already at id 2, which does not match, so the
    // value is null. Position 2 then matches without moving k.
    const FieldValue* value = k < n && doc.field_ids[k] == p ? &doc.values[k] : nullptr;
    // An explicit null counts as no value: a required field reports it as missing and other fields
    // skip it.
    if (value == nullptr || value->kind() == FieldValue::Kind::Null) {
      if (is_required_field(fields[p])) return missing_required_text(fields[p].name);
      continue;
    }
    if (auto fault = value_fault(*value)) {
      return field_fault_text(fields[p].name, *fault);
    }
  }
  return std::nullopt;
}

}  // namespace halvex::schema
