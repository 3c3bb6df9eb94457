// A scoped key's include_fields and exclude_fields on one document a route answers with.
#pragma once

#include <boost/json/fwd.hpp>

namespace halvex::auth {
struct ResolvedKey;
}
namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema

namespace halvex::services {

// Trims `document` (a JSON object of a collection with `schema`) to what `key` may see of it:
// its lists name fields by their full path (search::project_key_document). Unchanged for a
// key with neither list (or no key).
void project_document_for_key(const auth::ResolvedKey* key, const schema::Schema& schema,
                              boost::json::value& document);

// The stored `doc` as JSON the way `key` sees it: rendered by the key's view of `schema`, so a
// hidden nested field leaves no trace in its parent, then trimmed by the key's lists.
boost::json::value document_for_key(const auth::ResolvedKey* key, const schema::TypedDocument& doc,
                                    const schema::Schema& schema);

}  // namespace halvex::services
