// hides_field and key_schema_view.
#include "search/key_schema_view.hpp"

namespace halvex::search {

bool hides_field(const ProjectionLists& lists, std::string_view name) {
  return member_dropped(lists, name.substr(0, name.find('.')));
}

std::optional<schema::Schema> key_schema_view(const schema::Schema& complete,
                                              const ProjectionLists& lists) {
  if (lists.empty()) return std::nullopt;
  std::optional<schema::Schema> view;
  for (std::size_t i = 0; i < complete.fields.size(); ++i) {
    if (!hides_field(lists, complete.fields[i].name)) continue;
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
