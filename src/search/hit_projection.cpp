/*
 * Parses an inclusion and an exclusion text into name lists and erases rejected top-level members
 * from the hits' JSON objects in place. Both lists are freed of repeats when built, because
 * member_dropped searches them linearly for every member of every hit. project_hit_documents
 * applies the same lists to flat and grouped hits. An absent list sets no limit, and a name on
 * both lists is dropped.
 */
#include "search/hit_projection.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <boost/json.hpp>

#include "search/request_building.hpp"

namespace halvex::search {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Each name once, where it first stands: every hit's members are looked up in the list.
void drop_repeats(std::vector<std::string>& list) {
  if (list.size() < 2) return;
  std::vector<bool> first(list.size());
  {
    // The set holds views into the list's strings, so the flags are settled before any string
    // moves. For a, b, a they are true, true, false, and the list shrinks to a, b.
    absl::flat_hash_set<std::string_view> seen;
    for (std::size_t i = 0; i < list.size(); ++i) first[i] = seen.insert(list[i]).second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!first[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

}  // namespace

bool member_dropped(const ProjectionLists& lists, std::string_view name) {
  return (lists.include && !listed(*lists.include, name)) ||
         (lists.exclude && listed(*lists.exclude, name));
}

ProjectionLists projection_lists(const std::optional<std::string>& include_fields,
                                 const std::optional<std::string>& exclude_text) {
  ProjectionLists out;
  if (include_fields) {
    std::vector<std::string> plain;
    std::vector<std::string> collections;
    for (auto& piece : split_comma_list(*include_fields)) {
      if (piece.starts_with('$')) {
        std::string_view name = piece;
        // A piece made only of "$" finds npos, which the minimum clamps to its length, leaving an
        // empty name.
        name.remove_prefix(std::min(name.find_first_not_of('$'), name.size()));
        const auto paren = name.find('(');
        if (paren != std::string_view::npos) collections.emplace_back(name.substr(0, paren));
      } else {
        plain.push_back(std::move(piece));
      }
    }
    // The plain names joined again: only an empty text means "no inclusion list".
    const bool no_plain_text = plain.empty() || (plain.size() == 1 && plain[0].empty());
    if (!no_plain_text) {
      // With "title,$books(id)" the list becomes title, books; "$books(id)" alone never gets here,
      // so all members stay.
      plain.insert(plain.end(), collections.begin(), collections.end());
      drop_repeats(plain);
      out.include = std::move(plain);
    }
  }
  if (exclude_text) {
    out.exclude = split_comma_list(*exclude_text);
    drop_repeats(*out.exclude);
  }
  return out;
}

void project_document(const ProjectionLists& lists, boost::json::value& document) {
  auto* obj = document.if_object();
  if (obj == nullptr) return;
  for (auto it = obj->begin(); it != obj->end();) {
    const std::string_view key = it->key();
    // The key is a view into the member, so it is tested before the erase; stable_erase returns
    // the following member.
    it = member_dropped(lists, key) ? obj->stable_erase(it) : it + 1;
  }
}

void project_hit_documents(SearchResponse& response, const ProjectionLists& lists) {
  if (lists.empty()) return;
  for (auto& hit : response.hits) project_document(lists, hit.document());
  for (auto& group : response.grouped_hits) {
    for (auto& hit : group.hits) project_document(lists, hit.document());
  }
}

}  // namespace halvex::search
