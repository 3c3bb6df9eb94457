// A scoped key's include_fields and exclude_fields on one document a route answers with.
#pragma once

#include <boost/json/fwd.hpp>

namespace halvex::auth {
struct ResolvedKey;
}

namespace halvex::services {

// Trims `document` (a JSON object) to what `key` may see of it: its include list keeps only
// the members named, its exclude list drops the members named. Unchanged for a key with
// neither list (or no key).
void project_document_for_key(const auth::ResolvedKey* key, boost::json::value& document);

}  // namespace halvex::services
