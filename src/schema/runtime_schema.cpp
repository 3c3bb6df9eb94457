// Schema::prepare and the name lookups of a prepared schema.
#include <algorithm>

#include "schema/schema_def.hpp"

namespace halvex::schema {
namespace {

// bool[], geopoint[], string* and object[] are left out, so one such child makes all_arrays false
// for its parent.
bool counts_as_nested_array(FieldType t) {
  return t == FieldType::StringArray || t == FieldType::Int32Array || t == FieldType::Int64Array ||
         t == FieldType::FloatArray;
}

// Groups dotted fields by the text before their first dot in one pass: a.b.c goes under parent "a"
// with subpath "b.c".
NestedTables build_nested(const std::vector<FieldDef>& fields) {
  NestedTables tables;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> group_of;
  std::vector<NestedPath> groups;
  std::vector<bool> has_non_geo;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    const auto id = static_cast<std::uint16_t>(i);
    const auto dot = f.name.find('.');
    if (dot == std::string::npos) {
      tables.top_level_fields.push_back(id);
      continue;
    }
    std::string_view parent(f.name.data(), dot);
    auto it = group_of.find(parent);
    if (it == group_of.end()) {
      // The map stores an index, not a pointer, because `groups` may reallocate as it grows.
      it = group_of.emplace(std::string(parent), groups.size()).first;
      NestedPath path;
      path.parent = std::string(parent);
      path.all_arrays = true;
      groups.push_back(std::move(path));
      has_non_geo.push_back(false);
    }
    NestedPath& path = groups[it->second];
    if (f.type == FieldType::GeoPoint) {
      // Must run before the child is appended: the current size is the position that child is
      // about to take.
      path.geo_children.push_back(static_cast<std::uint16_t>(path.children.size()));
    } else {
      has_non_geo[it->second] = true;
      if (!counts_as_nested_array(f.type)) path.all_arrays = false;
    }
    path.children.push_back(NestedChild{id, f.name.substr(dot + 1)});
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // all_arrays starts true and geopoints never clear it, so a parent with geopoint children
    // alone would keep it without this step.
    groups[g].all_arrays = groups[g].all_arrays && has_non_geo[g];
  }
  // Sorting makes the indices in group_of stale, so it comes after the last use of them.
  std::sort(groups.begin(), groups.end(),
            [](const NestedPath& a, const NestedPath& b) { return a.parent < b.parent; });
  tables.nested_paths = std::move(groups);
  return tables;
}

}  // namespace

// Must run again after `fields` changes, since ids and tables are derived from list positions.
// Clearing first makes repeated calls give the same result.
void Schema::prepare() {
  field_id_map.clear();
  geo_fields.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FieldDef& f = fields[i];
    // Ids are 16-bit; creation checks keep schemas within kMaxFields, far below that.
    f.field_id = static_cast<std::uint16_t>(i);
    // For a duplicate name the later field wins the lookup, though both keep their own field_id.
    field_id_map.insert_or_assign(f.name, f.field_id);
    // Copies the declared dimension into the type, where type comparisons see it; without num_dim
    // the existing dim stays.
    if (f.num_dim && f.type == FieldType::FloatArray) f.type.dim = *f.num_dim;
    if (f.type == FieldType::GeoPoint) geo_fields.push_back(f.name);
  }
  if (enable_nested_fields) {
    nested = build_nested(fields);
  } else {
    nested.reset();
  }
}

std::optional<std::uint16_t> Schema::field_id(std::string_view name) const {
  auto it = field_id_map.find(name);
  if (it == field_id_map.end()) return std::nullopt;
  return it->second;
}

const FieldDef* Schema::field(std::string_view name) const {
  auto id = field_id(name);
  // The bounds test covers a list that became shorter since the map was built. The returned
  // pointer refers into `fields` and is invalidated when that vector reallocates.
  if (!id || *id >= fields.size()) return nullptr;
  return &fields[*id];
}

}  // namespace halvex::schema
