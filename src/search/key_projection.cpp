// key_hides and the key's trimming of documents and highlights.
#include "search/key_projection.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <string>

namespace halvex::search {
namespace {

// `entry` names `path` itself or, with nested fields, a path that `path` lies under.
bool covers(std::string_view entry, std::string_view path, bool nested) {
  if (entry == path) return true;
  return nested && path.size() > entry.size() && path[entry.size()] == '.' &&
         path.starts_with(entry);
}

bool any_covers(const std::vector<std::string>& list, std::string_view path, bool nested) {
  return std::ranges::any_of(list, [&](const std::string& e) { return covers(e, path, nested); });
}

// Some entry names a path strictly under `member`.
bool any_inside(const std::optional<std::vector<std::string>>& list, std::string_view member) {
  if (!list) return false;
  return std::ranges::any_of(list->begin(), list->end(), [&](const std::string& e) {
    return e.size() > member.size() && e[member.size()] == '.' && e.starts_with(member);
  });
}

// Drops the members of `o` that the lists hide; `path` holds the member's path and a '.' up
// to `base`.
void trim_object(const ProjectionLists& lists, std::string& path, std::size_t base,
                 boost::json::object& o) {
  for (auto it = o.begin(); it != o.end();) {
    path.resize(base);
    path += it->key();
    it = key_hides(lists, path, true) ? o.stable_erase(it) : it + 1;
  }
}

// The top-level member `member` that an entry reaches into: its object (or each object
// element) loses what the lists hide; anything else stays only when the lists keep `member`
// whole. True when the member goes.
bool trim_member(const ProjectionLists& lists, std::string_view member, bool whole,
                 boost::json::value& value) {
  std::string path(member);
  path += '.';
  const std::size_t base = path.size();
  if (auto* o = value.if_object()) {
    const bool had_members = !o->empty();
    trim_object(lists, path, base, *o);
    return had_members && o->empty();
  }
  if (auto* a = value.if_array()) {
    for (auto it = a->begin(); it != a->end();) {
      if (auto* o = it->if_object()) {
        // Elements stay in place, emptied or not: positions pair the members' lists.
        trim_object(lists, path, base, *o);
      } else if (!whole) {
        it = a->erase(it);
        continue;
      }
      ++it;
    }
    return false;
  }
  return !whole;
}

void project_highlights(const ProjectionLists& lists, bool nested, SearchHit& hit) {
  // Made from the highlights before they are cut: it keeps its own keys.
  std::optional<boost::json::object>& highlight = hit.highlight();
  std::erase_if(hit.highlights,
                [&](const HitHighlight& h) { return key_hides(lists, h.field, nested); });
  if (!highlight) return;
  for (auto it = highlight->begin(); it != highlight->end();) {
    it = key_hides(lists, it->key(), nested) ? highlight->stable_erase(it) : it + 1;
  }
}

}  // namespace

bool key_hides(const ProjectionLists& lists, std::string_view path, bool nested) {
  return (lists.include && !any_covers(*lists.include, path, nested)) ||
         (lists.exclude && any_covers(*lists.exclude, path, nested));
}

void project_key_document(const ProjectionLists& lists, bool nested, boost::json::value& document) {
  auto* obj = document.if_object();
  if (obj == nullptr || lists.empty()) return;
  for (auto it = obj->begin(); it != obj->end();) {
    const std::string_view key = it->key();
    const bool excluded = lists.exclude && any_covers(*lists.exclude, key, nested);
    const bool included = !lists.include || any_covers(*lists.include, key, nested);
    bool drop = excluded || !included;
    // A member kept whole loses what exclude entries name inside it; one the include list
    // does not name keeps what its entries name inside it.
    if (nested && !excluded &&
        (included ? any_inside(lists.exclude, key) : any_inside(lists.include, key))) {
      drop = trim_member(lists, key, included, it->value());
    }
    it = drop ? obj->stable_erase(it) : it + 1;
  }
}

void project_key_hits(SearchResponse& response, const ProjectionLists& lists, bool nested) {
  if (lists.empty()) return;
  auto project = [&](SearchHit& hit) {
    project_key_document(lists, nested, hit.document());
    project_highlights(lists, nested, hit);
  };
  for (auto& hit : response.hits) project(hit);
  for (auto& group : response.grouped_hits) {
    for (auto& hit : group.hits) project(hit);
  }
}

}  // namespace halvex::search
