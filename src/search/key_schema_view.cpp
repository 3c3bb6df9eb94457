// key_schema_view.
#include "search/key_schema_view.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "search/key_projection.hpp"

namespace halvex::search {
namespace {

// The nested tables without the hidden fields. A parent keeps its form (object or array of
// objects) as the complete schema gives it; one left without children goes.
void leave_out_of_nested(schema::NestedTables& tables, const std::vector<bool>& hidden) {
  std::erase_if(tables.top_level_fields, [&](std::uint16_t id) { return hidden[id]; });
  for (schema::NestedPath& path : tables.nested_paths) {
    std::vector<schema::NestedChild> kept;
    std::vector<std::uint16_t> geo;
    for (std::size_t c = 0; c < path.children.size(); ++c) {
      if (hidden[path.children[c].field]) continue;
      if (std::ranges::find(path.geo_children, c) != path.geo_children.end()) {
        geo.push_back(static_cast<std::uint16_t>(kept.size()));
      }
      kept.push_back(std::move(path.children[c]));
    }
    path.children = std::move(kept);
    path.geo_children = std::move(geo);
  }
  std::erase_if(tables.nested_paths,
                [](const schema::NestedPath& path) { return path.children.empty(); });
}

}  // namespace

std::optional<schema::Schema> key_schema_view(const schema::Schema& complete,
                                              const ProjectionLists& lists) {
  if (lists.empty()) return std::nullopt;
  std::optional<schema::Schema> view;
  std::vector<bool> hidden(complete.fields.size(), false);
  for (std::size_t i = 0; i < complete.fields.size(); ++i) {
    if (!key_hides(lists, complete.fields[i].name, complete.enable_nested_fields)) continue;
    hidden[i] = true;
    if (!view) view.emplace(complete);
    schema::FieldDef& f = view->fields[i];
    // The name map holds the last field of a name: only that entry is this field's.
    if (const auto id = view->field_id(f.name); id && *id == i) view->field_id_map.erase(f.name);
    f.index = false;
    f.reference.reset();
  }
  if (view && view->nested) leave_out_of_nested(*view->nested, hidden);
  return view;
}

}  // namespace halvex::search
