// Flattening of nested objects into dotted member names.
#pragma once

#include <boost/json/object.hpp>

#include "common/result.hpp"

namespace halvex::schema {

// Flattens `obj`: objects become dotted members ("a.b.c"), arrays of objects become one array
// per key ("tags.k" = [..]), everything else is copied. Members are processed in ascending key
// order and a later key replaces an earlier one of the same name. Fails (BadRequest) only when
// objects nest deeper than kMaxJsonDepth.
Result<boost::json::object> flatten_nested_fields(const boost::json::object& obj);

}  // namespace halvex::schema
