// Members of a JSON object in ascending byte order of their keys (internal helper).
#pragma once

#include <boost/json/object.hpp>
#include <vector>

namespace halvex::schema {

// Pointers into `obj`, valid while it is unchanged. boost::json::object keeps insertion order;
// every walk over a generic object goes through this so that results never depend on it.
std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& obj);

}  // namespace halvex::schema
