// key_schema_view.
#include "search/key_schema_view.hpp"

#include <string_view>

namespace halvex::search {

std::optional<schema::Schema> key_schema_view(const schema::Schema& complete,
                                              const ProjectionLists& lists) {
  if (lists.empty()) return std::nullopt;
  std::optional<schema::Schema> view;
  for (std::size_t i = 0; i < complete.fields.size(); ++i) {
    const std::string_view name = complete.fields[i].name;
    const std::string_view member =
        complete.enable_nested_fields ? name.substr(0, name.find('.')) : name;
    if (!member_dropped(lists, member)) continue;
    if (!view) view.emplace(complete);
    schema::FieldDef& f = view->fields[i];
    // The name map holds the last field of a name: only that entry is this field's.
    if (const auto id = view->field_id(f.name); id && *id == i) view->field_id_map.erase(f.name);
    f.index = false;
    f.reference.reset();
  }
  return view;
}

}  // namespace halvex::search
