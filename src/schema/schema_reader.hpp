// Reading schemas and collection records from JSON by the strict record rules.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string_view>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "schema/schema_def.hpp"

namespace halvex::schema {

// One element of the collection list file: a schema's members side by side with `created_at`.
struct PersistedCollection {
  std::uint64_t created_at = 0;
  // The collection's life (Collection::life). A list written before lives were kept has none:
  // its entries read their creation time as their life (a life or creation time of 0 too:
  // 1 when both are 0), so that every start reads the same life.
  std::uint64_t life = 0;
  Schema schema;
};

// A Schema in object or array form at the cursor (the array form's length message follows the
// cursor's source). The result is not prepared.
Status read_schema(common::JsonCursor& c, Schema& out);
// One FieldDef in object or array form (also the schema-change endpoint's fields).
Status read_field_def(common::JsonCursor& c, FieldDef& out);
// One collection record: `created_at`, `life` and the schema members; other members are not
// read.
Status read_persisted_collection(common::JsonCursor& c, PersistedCollection& out);

// Request text: the bare message plus where in the text the error lies.
inline constexpr common::ReadOptions kSchemaRequestText{common::JsonSource::Text, false, true};

// A Schema from request text; messages carry path and position by `options`.
Result<Schema> read_schema_text(std::string_view text,
                                const common::ReadOptions& options = kSchemaRequestText);
// A Schema from a parsed value (object or array form); bare messages.
Result<Schema> deserialize_schema_value(const boost::json::value& v);
// A collection record from a parsed value; bare messages.
Result<PersistedCollection> deserialize_persisted_collection(const boost::json::value& v);

}  // namespace halvex::schema
