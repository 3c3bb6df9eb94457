// FieldMapping.
#include "schema/field_mapping.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace halvex::schema {

// Builds the table in two passes: index the names of `to`, then look up each field of `from`, so
// the cost grows with the sum of both lists.
FieldMapping::FieldMapping(std::span<const FieldDef> from, std::span<const FieldDef> to) {
  std::unordered_map<std::string_view, int> positions;
  positions.reserve(to.size());
  for (std::size_t i = 0; i < to.size(); ++i) {
    // When a name occurs twice in `to`, the later position wins.
    positions.insert_or_assign(to[i].name, static_cast<int>(i));
  }
  to_.reserve(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    auto it = positions.find(from[i].name);
    // Type equality includes the vector dimension, so a float[] of 384 does not map to a float[]
    // of 768.
    const int target =
        it != positions.end() && to[static_cast<std::size_t>(it->second)].type == from[i].type
            ? it->second
            : -1;
    to_.push_back(target);
    identity_ = identity_ && target == static_cast<int>(i);
  }
  // Catches extra fields at the end of `to`, which leave each mapped position unchanged.
  identity_ = identity_ && from.size() == to.size();
}

void FieldMapping::apply(TypedDocument& doc) const {
  if (identity_) return;
  std::vector<std::pair<std::uint16_t, FieldValue>> kept;
  kept.reserve(doc.field_ids.size());
  for (std::size_t i = 0; i < doc.field_ids.size(); ++i) {
    const std::uint16_t from = doc.field_ids[i];
    if (from >= to_.size() || to_[from] < 0) continue;
    kept.emplace_back(static_cast<std::uint16_t>(to_[from]), std::move(doc.values[i]));
  }
  // Mapping can reverse the order: ids 0, 1 with to_ = {1, 0} become 1, 0 and are sorted back to
  // ascending ids.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  doc.field_ids.clear();
  doc.values.clear();
  for (auto& [id, value] : kept) {
    doc.field_ids.push_back(id);
    doc.values.push_back(std::move(value));
  }
}

}  // namespace halvex::schema
