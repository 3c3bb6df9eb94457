// The lookup tables that Schema::prepare derives for dotted (nested) field names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::schema {

// One dotted field under its top-level parent: the field a.b.c has the subpath "b.c".
struct NestedChild {
  std::uint16_t field = 0;  // position in the schema's field list
  std::string subpath;

  bool operator==(const NestedChild&) const = default;
};

// The children of one top-level parent, in schema order.
struct NestedPath {
  std::string parent;
  std::vector<NestedChild> children;
  std::vector<std::uint16_t> geo_children;  // positions within `children` of geopoint children
  // At least one non-geopoint child, and every non-geopoint child is string[], int32[],
  // int64[] or float[]: the parent is written back as an array of objects.
  bool all_arrays = false;

  bool operator==(const NestedPath&) const = default;
};

struct NestedTables {
  std::vector<std::uint16_t> top_level_fields;  // positions of fields without a dot
  std::vector<NestedPath> nested_paths;         // sorted by parent, byte order

  bool operator==(const NestedTables&) const = default;
};

}  // namespace halvex::schema
