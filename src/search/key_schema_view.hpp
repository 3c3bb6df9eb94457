// A scoped key's view of a schema: the fields its include and exclude lists hide are fields
// the collection does not have, in every parameter that names a field.
#pragma once

#include <optional>

#include "schema/schema_def.hpp"
#include "search/hit_projection.hpp"

namespace halvex::search {

// `complete` as a key with these lists sees it, or nullopt when they hide none of its fields.
// A field is hidden when key_hides says so of its full name (with nested fields an entry also
// hides the fields under it). A hidden field keeps its place (documents are still read by
// position) but no name finds it, no `*` of query_by takes it and no reference leads through
// it; documents rendered by the view leave it out, nested ones included (a parent left with no
// field is no member). The caller sets the view's `complete`.
std::optional<schema::Schema> key_schema_view(const schema::Schema& complete,
                                              const ProjectionLists& lists);

}  // namespace halvex::search
