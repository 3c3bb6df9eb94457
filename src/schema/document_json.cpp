// TypedDocument::to_json: a stored document rendered back as JSON.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// Builds the JSON form of a stored document, undoing the flattening of nested fields where the
// schema has any. Without nesting, to_json writes each field that has a value under its own name.
// With nesting, it writes the top-level fields and then one member for each nested parent, made by
// nested_object or nested_array from the children's separate values.
json::value nested_object(const TypedDocument& doc, const NestedPath& path) {
  json::object obj;
  for (const NestedChild& c : path.children) {
    if (const FieldValue* v = doc.value_of(c.field)) obj.insert_or_assign(c.subpath, v->to_json());
  }
  return obj;
}

// An array of objects rebuilt element by element from the children's lists.
json::value nested_array(const TypedDocument& doc, const NestedPath& path) {
  auto is_geo = [&](std::size_t child) {
    return std::find(path.geo_children.begin(), path.geo_children.end(), child) !=
           path.geo_children.end();
  };
  // The longest list among the children that are not geo sets the number of elements: lists of 3
  // and 2 give 3 objects. If none of them has a list, the result is an empty array.
  std::size_t n = 0;
  for (std::size_t c = 0; c < path.children.size(); ++c) {
    if (is_geo(c)) continue;
    const FieldValue* v = doc.value_of(path.children[c].field);
    if (v && v->list_size()) n = std::max(n, *v->list_size());
  }
  json::array out;
  out.reserve(n);
  for (std::size_t e = 0; e < n; ++e) {
    json::object element;
    for (std::size_t c = 0; c < path.children.size(); ++c) {
      const NestedChild& child = path.children[c];
      const FieldValue* v = doc.value_of(child.field);
      if (!v) continue;
      if (is_geo(c)) {
        // A geo child is not split by element: its whole value is repeated in every object.
        element.insert_or_assign(child.subpath, v->to_json());
      } else if (auto x = v->element_to_json(e)) {
        element.insert_or_assign(child.subpath, std::move(*x));
      }
    }
    out.emplace_back(std::move(element));
  }
  return out;
}

}  // namespace

json::value TypedDocument::to_json(const Schema& schema) const {
  json::object out;
  // Room for every field at once: growing the table member by member rehashes it.
  out.reserve(schema.fields.size() + 1);
  out.insert_or_assign("id", json::string(id));
  // A field without a value gets no member at all, not a null. The bounds check covers positions
  // from the nested layout, which are not tied to the size of the field list here.
  auto put_field = [&](std::size_t pos) {
    if (pos >= schema.fields.size()) return;
    if (const FieldValue* v = value_of(static_cast<std::uint16_t>(pos))) {
      out.insert_or_assign(schema.fields[pos].name, v->to_json());
    }
  };
  if (!schema.nested) {
    for (std::size_t pos = 0; pos < schema.fields.size(); ++pos) put_field(pos);
    return out;
  }
  for (std::uint16_t pos : schema.nested->top_level_fields) put_field(pos);
  for (const NestedPath& path : schema.nested->nested_paths) {
    // The two forms differ when there is no data: an array parent is still written, as [], while
    // an object parent with no members is dropped.
    if (path.all_arrays) {
      out.insert_or_assign(path.parent, nested_array(*this, path));
    } else {
      json::value obj = nested_object(*this, path);
      if (!obj.get_object().empty()) out.insert_or_assign(path.parent, std::move(obj));
    }
  }
  return out;
}

}  // namespace halvex::schema
