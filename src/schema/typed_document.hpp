// TypedDocument: one document typed by its schema, the unit every write path hands on.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "schema/field_value.hpp"
#include "schema/language.hpp"

namespace halvex::common {
struct JsonEvent;
}

namespace halvex::schema {

struct Schema;

struct TypedDocument {
  std::string id;                        // external id
  std::vector<std::uint16_t> field_ids;  // ascending schema positions, one per stored value
  std::vector<FieldValue> values;        // parallel to field_ids
  std::uint32_t doc_number = 0;          // position in its batch or segment
  Language language = Language::English;

  // Types a JSON document by `schema` (which must be prepared). Fails with a BadRequest error
  // whose message is the user-facing text ("Expected JSON object", "Field 'n': ...").
  static Result<TypedDocument> from_json(const boost::json::value& doc, const Schema& schema,
                                         std::uint32_t doc_number);

  // The same typing straight from the parse events of one JSON text, without building a
  // value. Gives the document from_json gives for that text, or nothing wherever from_json
  // would fail or the shortcut does not apply (nested fields, geopoints, objects of more than
  // 64 members): the caller then goes through from_json, which gives the exact error.
  static std::optional<TypedDocument> from_events(const std::vector<common::JsonEvent>& events,
                                                  const Schema& schema);

  // Renders the document as a JSON object by its prepared schema; nested fields are regrouped
  // under their parents when the schema has nested tables. Never fails.
  boost::json::value to_json(const Schema& schema) const;

  // The present value of the field at `field_id`, or nullptr (absent or Null).
  // The pointer is valid while the document is unchanged.
  const FieldValue* value_of(std::uint16_t field_id) const;

  bool operator==(const TypedDocument&) const = default;
};

}  // namespace halvex::schema
