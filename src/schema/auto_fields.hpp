// Inference of new fields for documents under object and auto fields.
#pragma once

#include <boost/json/fwd.hpp>
#include <vector>

#include "common/result.hpp"
#include "schema/field_def.hpp"

namespace halvex::schema {

struct Schema;

// The fields that `docs` add under the schema's object, object[] and auto fields, in the order
// found; each key is typed by the first value that gives a type. Empty when the schema has no
// such fields. Fails (BadRequest) when the schema would exceed kMaxFields, or when a document
// nests deeper than kMaxJsonDepth with nested fields on.
Result<std::vector<FieldDef>> infer_auto_fields(const Schema& schema,
                                                const std::vector<boost::json::value>& docs);

}  // namespace halvex::schema
