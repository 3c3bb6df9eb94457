// Segment merge, filter indexes: the string, numeric and bool value-to-documents indexes of
// each field over the sources; a bitmap of the first source kept whole is copied, not decoded.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "builder/segment_merge_parts.hpp"

namespace halvex::builder::merge_parts {
namespace {

// The documents of one filter value over the sources (`bitmap_of_source(s)`: source s's
// bitmap of the value, or nullptr), run-optimised as bitmap_of() leaves them. A bitmap of the first
// source kept whole is copied instead of decoded, the later sources' documents added; removing its
// run containers before the run optimisation gives the very containers bitmap_of() would.
template <class BitmapOf>
Roaring merge_filter_bitmap(const std::vector<Placed>& ps, BitmapOf bitmap_of_source,
                            std::vector<std::uint32_t>& docs, std::vector<std::uint32_t>& scratch) {
  docs.clear();
  Roaring head;
  bool has_head = false;
  for (std::size_t s = 0; s < ps.size(); ++s) {
    const Roaring* from = bitmap_of_source(s);
    if (from == nullptr) continue;
    const Roaring& b = *from;
    if (!has_head && docs.empty() && ps[s].whole_at_start()) {
      head = b;
      has_head = true;
      continue;
    }
    remap_bitmap(ps[s], b, docs, scratch);
  }
  if (!has_head) return bitmap_of(docs);
  // A segment's filter bitmaps are all in that form already: one left as it was stays so.
  if (docs.empty()) return head;
  head.addMany(docs.size(), docs.data());
  head.removeRunCompression();
  head.runOptimize();
  head.shrinkToFit();
  return head;
}

// A value-to-documents filter index of `field` (string or numeric) merged over the sources:
// `map` picks the segment's map of such indexes, `keys` the index's sorted key list.
template <class Index, class Key, class List, class MapOf>
std::optional<Index> merge_keyed_filter(const std::vector<Placed>& ps, std::uint16_t field,
                                        MapOf map, List Index::*keys) {
  std::vector<const Index*> idx(ps.size(), nullptr);
  std::vector<const List*> lists(ps.size(), nullptr);
  for (std::size_t s = 0; s < ps.size(); ++s) {
    const auto& m = map(*ps[s].seg);
    if (auto it = m.find(field); it != m.end()) {
      idx[s] = &it->second;
      lists[s] = &(it->second.*keys);
    }
  }
  const auto table = merge_keys<Key, List>(lists);
  const std::size_t k = ps.size();
  const std::size_t num_keys = table.keys.size();
  std::vector<Roaring> merged(num_keys);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, num_keys, 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::vector<std::uint32_t> docs;
                      std::vector<std::uint32_t> scratch;
                      for (std::size_t t = r.begin(); t != r.end(); ++t) {
                        merged[t] = merge_filter_bitmap(
                            ps,
                            [&](std::size_t s) -> const Roaring* {
                              const std::uint32_t at = table.at[t * k + s];
                              return at == kAbsent ? nullptr : &idx[s]->bitmaps[at];
                            },
                            docs, scratch);
                      }
                    });
  std::size_t kept = 0;
  for (const Roaring& b : merged) kept += b.isEmpty() ? 0 : 1;
  if (kept == 0) return std::nullopt;
  Index out;
  (out.*keys).reserve(kept);
  if (kept == num_keys) {
    out.bitmaps = std::move(merged);
  } else {
    out.bitmaps.reserve(kept);
  }
  for (std::size_t t = 0; t < num_keys; ++t) {
    if (kept != num_keys) {
      if (merged[t].isEmpty()) continue;
      out.bitmaps.push_back(std::move(merged[t]));
    }
    (out.*keys).emplace_back(table.keys[t]);
  }
  return out;
}

}  // namespace

std::optional<index::StringFilterIndex> merge_string_filter(const std::vector<Placed>& ps,
                                                            std::uint16_t field) {
  return merge_keyed_filter<index::StringFilterIndex, std::string_view>(
      ps, field, [](const index::IndexSegment& seg) -> const auto& { return seg.string_filters; },
      &index::StringFilterIndex::values);
}

std::optional<index::NumericFilterIndex> merge_numeric_filter(const std::vector<Placed>& ps,
                                                              std::uint16_t field) {
  return merge_keyed_filter<index::NumericFilterIndex, std::int64_t>(
      ps, field, [](const index::IndexSegment& seg) -> const auto& { return seg.numeric_filters; },
      &index::NumericFilterIndex::keys);
}

std::optional<index::BoolFilterIndex> merge_bool_filter(const std::vector<Placed>& ps,
                                                        std::uint16_t field) {
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> scratch;
  auto side = [&](Roaring index::BoolFilterIndex::*member) {
    return merge_filter_bitmap(
        ps,
        [&](std::size_t s) -> const Roaring* {
          auto it = ps[s].seg->bool_filters.find(field);
          return it == ps[s].seg->bool_filters.end() ? nullptr : &(it->second.*member);
        },
        docs, scratch);
  };
  index::BoolFilterIndex out;
  out.trues = side(&index::BoolFilterIndex::trues);
  out.falses = side(&index::BoolFilterIndex::falses);
  if (out.trues.isEmpty() && out.falses.isEmpty()) return std::nullopt;
  return out;
}

}  // namespace halvex::builder::merge_parts
