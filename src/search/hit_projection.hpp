// Trimming the documents of a search answer to the requested top-level members.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_response.hpp"

namespace halvex::search {

struct ProjectionLists {
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;
  bool empty() const { return !include && !exclude; }
};

// The lists of an `include_fields` text and an exclusion text. Include pieces that start
// with "$" add only their collection name (text after the "$"s, before the first "("; nothing
// without a "("), appended after the plain names; no plain name at all means no inclusion
// list. Pieces are trimmed; empty pieces are kept as names.
ProjectionLists projection_lists(const std::optional<std::string>& include_fields,
                                 const std::optional<std::string>& exclude_text);

// Whether the lists drop the top-level member `name`.
bool member_dropped(const ProjectionLists& lists, std::string_view name);

// Keeps only included members (an empty inclusion list keeps none), then drops excluded
// ones. Names are whole top-level member names; order is kept; non-objects are left alone.
void project_document(const ProjectionLists& lists, boost::json::value& document);

// project_document over every hit, grouped hits included.
void project_hit_documents(SearchResponse& response, const ProjectionLists& lists);

}  // namespace halvex::search
