// A scoped key's include and exclude lists on what a search or a read shows: unlike a
// request's own lists, a key's entries name fields by their full path.
#pragma once

#include <boost/json/fwd.hpp>
#include <string_view>

#include "search/hit_projection.hpp"
#include "search/search_response.hpp"

namespace halvex::search {

// Whether the key's lists hide the field (or document member) at `path`. With nested fields
// an entry names its path and everything under it ("meta" hides "meta.secret" too); without,
// names compare whole. An include list hides every path no entry covers.
bool key_hides(const ProjectionLists& lists, std::string_view path, bool nested);

// Trims `document` to what the key may see. Top-level members go as key_hides says, except
// that with nested fields a member an include entry reaches into ("meta" for "meta.title"),
// or an exclude entry reaches into, keeps its members (or each object element's members) that
// the lists leave: the member "secret" of "meta" is the path "meta.secret". An object member
// left empty that way goes. Non-objects are left alone.
void project_key_document(const ProjectionLists& lists, bool nested, boost::json::value& document);

// project_key_document over every hit, grouped hits included, and the hits' highlights: an
// entry of a field the key hides goes.
void project_key_hits(SearchResponse& response, const ProjectionLists& lists, bool nested);

}  // namespace halvex::search
