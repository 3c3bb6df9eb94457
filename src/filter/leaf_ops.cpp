// Leaf primitives over the filter indexes: equality, numeric ranges, word runs, nested AND.
#include "filter/leaf_ops.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "filter/document_match.hpp"
#include "filter/eval_string_column.hpp"
#include "filter/eval_union.hpp"
#include "filter/phrase_match.hpp"

namespace halvex::filter {
namespace {

using schema::FieldValue;

// Answers leaf conditions from a segment's per-field indexes, where each distinct value has a
// bitmap of its documents. Equality, counts and single-document tests go through
// find_value_bitmap; ranges and word runs collect pointers to the bitmaps of the accepted values
// and unite them with union_of. A field without the index needed gives an empty result, not an
// error. Nested AND first narrows the candidates with indexes or string columns, then compares the
// stored values position by position.
template <class Map>
auto* find_index(const Map& map, std::uint16_t field) {
  const auto it = map.find(field);
  return it == map.end() ? nullptr : &it->second;
}

// Int and Float literals both become the integer key used by the numeric index. A Str or Bool has
// no such key and gives `otherwise`, which each caller picks to suit its use.
std::int64_t numeric_key(const FilterValue& v, std::int64_t otherwise) {
  if (const auto* i = std::get_if<FilterValue::Int>(&v.value)) return index::numeric_filter_key(*i);
  if (const auto* f = std::get_if<FilterValue::Float>(&v.value))
    return index::numeric_filter_key(*f);
  return otherwise;
}

}  // namespace

// The kind of the literal, not the schema, picks the index. The result points into `maps` and is
// not owned by the caller. Null can mean no index of that kind or a value the index does not hold;
// has_value_index tells the two apart.
const Roaring* find_value_bitmap(std::uint16_t field, const FilterValue& value,
                                 const FilterMaps& maps) {
  if (const auto* s = std::get_if<FilterValue::Str>(&value.value)) {
    const auto* idx = find_index(maps.strings, field);
    return idx ? idx->get(*s) : nullptr;
  }
  if (const auto* b = std::get_if<FilterValue::Bool>(&value.value)) {
    const auto* idx = find_index(maps.bools, field);
    // The bool index returns a reference, so the result is null only when the field has no such
    // index.
    return idx ? &idx->get(*b) : nullptr;
  }
  const auto* idx = find_index(maps.numerics, field);
  // Only Int and Float get this far, so the fallback key 0 is never used.
  return idx ? idx->get(numeric_key(value, 0)) : nullptr;
}

namespace {

// Whether the segment keeps an exact-value index of `field` for values of this literal's kind.
bool has_value_index(std::uint16_t field, const FilterValue& value, const FilterMaps& maps) {
  // Must branch on the literal's kind just as find_value_bitmap does, or nested_and_bitmap would
  // read a null bitmap wrongly.
  if (std::holds_alternative<FilterValue::Str>(value.value)) {
    return find_index(maps.strings, field) != nullptr;
  }
  if (std::holds_alternative<FilterValue::Bool>(value.value)) {
    return find_index(maps.bools, field) != nullptr;
  }
  return find_index(maps.numerics, field) != nullptr;
}

}  // namespace

// Returns a copy, so the caller may change it without touching the index.
Roaring equal_value_bitmap(std::uint16_t field, const FilterValue& value, const FilterMaps& maps) {
  const Roaring* b = find_value_bitmap(field, value, maps);
  return b ? Roaring(*b) : Roaring();
}

// Counts on the index's own bitmap, without the copy equal_value_bitmap makes.
std::uint64_t value_match_count(std::uint16_t field, const FilterValue& value,
                                const FilterMaps& maps) {
  const Roaring* b = find_value_bitmap(field, value, maps);
  return b ? b->cardinality() : 0;
}

bool segment_document_has_value(std::uint16_t field, const FilterValue& value, std::uint32_t doc,
                                const FilterMaps& maps) {
  const Roaring* b = find_value_bitmap(field, value, maps);
  return b != nullptr && b->contains(doc);
}

// A literal that is not a number becomes the smallest key, so an inclusive bound then leaves the
// lower side open; numeric_upper_bound mirrors this with the largest key.
index::NumericBound numeric_lower_bound(const FilterValue& value, bool inclusive) {
  const std::int64_t key = numeric_key(value, std::numeric_limits<std::int64_t>::min());
  return inclusive ? index::NumericBound::included(key) : index::NumericBound::excluded(key);
}

index::NumericBound numeric_upper_bound(const FilterValue& value, bool inclusive) {
  const std::int64_t key = numeric_key(value, std::numeric_limits<std::int64_t>::max());
  return inclusive ? index::NumericBound::included(key) : index::NumericBound::excluded(key);
}

Roaring numeric_range_bitmap(std::uint16_t field, const FilterValue& lower, bool lower_inclusive,
                             const FilterValue* upper, bool upper_inclusive,
                             const index::NumericFilterMap& numerics) {
  const auto* idx = find_index(numerics, field);
  if (idx == nullptr || idx->size() == 0) return {};
  // A null `upper` means the range has no upper end, as for a plain greater-than.
  const index::NumericBound hi =
      upper ? numeric_upper_bound(*upper, upper_inclusive) : index::NumericBound::unbounded();
  // The result is a half-open range of positions in the sorted keys: first 2 and last 5 take the
  // bitmaps 2, 3 and 4.
  const auto [first, last] = idx->key_range(numeric_lower_bound(lower, lower_inclusive), hi);
  std::vector<const Roaring*> parts;
  parts.reserve(last - first);
  // The second test keeps the index inside `bitmaps`. The pointers refer to the index's own
  // bitmaps, so nothing is copied before the union.
  for (std::size_t i = first; i < last && i < idx->bitmaps.size(); ++i) {
    parts.push_back(&idx->bitmaps[i]);
  }
  return union_of(parts);
}

namespace {

// The union of the value bitmaps of `field` whose value the matcher accepts.
template <class Matcher>
Roaring matched_values_bitmap(std::uint16_t field, const Matcher& matcher,
                              const index::StringFilterMap& strings) {
  const auto* idx = find_index(strings, field);
  // A matcher without words selects no documents, rather than all of them.
  if (idx == nullptr || matcher.empty()) return {};
  std::vector<const Roaring*> parts;
  // values[i] and bitmaps[i] belong together, so the loop stops at the shorter. Each distinct
  // string is tested once, however many documents hold it.
  const std::size_t n = std::min(idx->values.size(), idx->bitmaps.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (matcher.matches(idx->values[i])) parts.push_back(&idx->bitmaps[i]);
  }
  return union_of(parts);
}

}  // namespace

// Checks for the index first, so that no matcher is built for a field that has none.
Roaring string_match_bitmap(std::uint16_t field, std::string_view text,
                            const index::StringFilterMap& strings) {
  if (find_index(strings, field) == nullptr) return {};
  return matched_values_bitmap(field, PhraseMatcher(text), strings);
}

// Recognises an Or made up solely of word runs on one field, so that they can be tested together.
// Or[StrMatch(#0, "a"), StrMatch(#0, "b")] gives field 0 with both texts; a child of another kind
// or on another field gives nullopt.
std::optional<WordRunList> word_run_list_of(const FilterNode::Or& node) {
  if (node.children.size() < 2) return std::nullopt;
  WordRunList out;
  out.texts.reserve(node.children.size());
  for (const FilterNode& c : node.children) {
    const auto* m = std::get_if<FilterNode::StrMatch>(&c.node);
    // The first child sets the field; until a text is stored, `out.field` holds nothing to compare
    // with.
    if (m == nullptr || (!out.texts.empty() && m->field != out.field)) return std::nullopt;
    out.field = m->field;
    out.texts.push_back(m->text);
  }
  return out;
}

// One pass over the distinct strings serves all texts, and a string that matches several of them
// adds its bitmap once.
Roaring string_match_any_bitmap(std::uint16_t field, std::span<const std::string_view> texts,
                                const index::StringFilterMap& strings) {
  if (find_index(strings, field) == nullptr) return {};
  return matched_values_bitmap(field, PhraseSetMatcher(texts), strings);
}

Roaring nested_and_bitmap(const FilterNode::NestedAnd& node, const FilterMaps& maps,
                          const index::DocStore& docs, const Roaring& all_docs) {
  if (node.conditions.empty()) return {};
  // A condition narrows the candidates through its field's value index or stored string
  // column; one on a field without either (a float array) is left to the stored values.
  Roaring candidates = all_docs;
  // This step only rules documents out: one that has every wanted value may have them at different
  // positions, which the second loop checks.
  for (const auto& c : node.conditions) {
    if (const auto col = StringColumnMatch::equal_any(c.field, {&c.value, 1}, maps, docs)) {
      candidates = col->filter(candidates);
    } else if (has_value_index(c.field, c.value, maps)) {
      const Roaring* b = find_value_bitmap(c.field, c.value, maps);
      // The index exists but lacks the value, so no document can meet this condition.
      if (b == nullptr) return {};
      candidates &= *b;
    }
    if (candidates.isEmpty()) return {};
  }
  Roaring out;
  // Reused for each document. Old entries are never compared, because a document that does not
  // fill every slot is skipped.
  std::vector<FieldValue> values(node.conditions.size());
  for (const std::uint32_t doc : candidates) {
    std::size_t n = std::numeric_limits<std::size_t>::max();
    bool complete = true;
    for (std::size_t k = 0; k < node.conditions.size() && complete; ++k) {
      const index::DocColumn* col = docs.column(node.conditions[k].field);
      std::optional<FieldValue> v = col ? col->get(doc) : std::nullopt;
      // A missing or null value has no positions, so the whole document fails.
      if (!v || v->is_null()) {
        complete = false;
        break;
      }
      // The shortest array sets the limit: with 3 and 2 positions, only 0 and 1 are compared. The
      // count is read before the value is moved away below.
      n = std::min(n, nested_positions(*v));
      values[k] = std::move(*v);
    }
    if (!complete) continue;
    for (std::size_t j = 0; j < n; ++j) {
      // All conditions must hold at the same `j`. With colours [red, blue] and sizes [1, 2], red
      // and 2 fail at both positions, while red and 1 match at position 0.
      bool all = true;
      for (std::size_t k = 0; k < node.conditions.size() && all; ++k) {
        all = nested_element_equals(values[k], j, node.conditions[k].value);
      }
      if (all) {
        out.add(doc);
        // One matching position is enough.
        break;
      }
    }
  }
  return out;
}

}  // namespace halvex::filter
