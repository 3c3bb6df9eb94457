// A scoped key's view of a schema: the fields its include and exclude lists hide are fields
// the collection does not have, in every parameter that names a field.
#pragma once

#include <optional>
#include <string_view>

#include "schema/schema_def.hpp"
#include "search/hit_projection.hpp"

namespace halvex::search {

// Whether the lists hide the schema field `name`: its top-level member (the text before the
// first '.') is one the projection drops.
bool hides_field(const ProjectionLists& lists, std::string_view name);

// `complete` as a key with these lists sees it, or nullopt when they hide none of its fields.
// A hidden field keeps its place (documents are still read by position) but no name finds it,
// no `*` of query_by takes it and no reference leads through it. `complete` of the view is left
// for the caller to set.
std::optional<schema::Schema> key_schema_view(const schema::Schema& complete,
                                              const ProjectionLists& lists);

}  // namespace halvex::search
