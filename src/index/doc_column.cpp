// Reading and measuring DocColumn values.
#include "index/doc_column.hpp"

#include <algorithm>
#include <type_traits>

namespace halvex::index {

namespace {

// Reads, sizes, prefetches and compacts the values of one column, whose storage is one of several
// layouts held in the variant `v`. Each operation visits the layout in use and picks its branch at
// compile time. Readers check the presence bitmap first, then the bounds of the lists indexed by
// document, then the dictionary code or element range, so a list shorter than expected is not read
// past its end. Array layouts share one scheme, in which neighbouring offsets mark a document's
// slice of a common element list. Memory is counted by capacity, not by size.
template <class T>
std::uint64_t cap_bytes(const std::vector<T>& v) {
  return sizeof(T) * v.capacity();
}

// Elements [offsets[doc], offsets[doc + 1]), clamped to the element count so that a damaged
// column cannot read past its list.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};
Range range_of(const std::vector<std::uint32_t>& offsets, std::uint32_t doc, std::size_t n) {
  // Document `doc` needs the offset after its own too, so N documents take N + 1 offsets. Widening
  // before the addition stops the largest 32-bit id from wrapping to 0.
  if (static_cast<std::size_t>(doc) + 1 >= offsets.size()) return {};
  std::size_t b = offsets[doc];
  std::size_t e = offsets[doc + 1];
  // The end is clamped first and the beginning then to the end, so `end - begin` cannot go
  // negative. With offsets {0, 2, 5} and n = 4, document 1 gets [2, 4) and document 2 an empty
  // range.
  if (e > n) e = n;
  if (b > e) b = e;
  return {b, e};
}

}  // namespace

Result<std::shared_ptr<const TextMapped>> TextMapped::open(const std::string& path) {
  auto file = common::MappedFile::open(path);
  if (!file) return fail(file.error());
  // The mapping moves into a shared object, so it stays in place as long as any holder keeps the
  // pointer.
  return std::make_shared<const TextMapped>(std::move(*file));
}

// The view points into the mapped file and is valid only while the mapping lives. An unknown entry
// or an absent backing gives an empty view.
std::string_view DocColumn::Text::entry_bytes(std::uint32_t e) const {
  if (e >= entries.size() || !backing) return {};
  const TextEntry& entry = entries[e];
  const std::string_view all = backing->bytes();
  // Comparing the length with the bytes left avoids adding offset and length, which could
  // overflow. In a file of 100 bytes, offset 90 with length 20 fails because 20 > 10.
  if (entry.offset > all.size() || entry.length > all.size() - entry.offset) return {};
  return all.substr(entry.offset, entry.length);
}

// Null means the Empty layout, the one without a presence bitmap. The pointer refers into this
// column.
const Roaring* DocColumn::presence() const {
  return std::visit(
      [](const auto& c) -> const Roaring* {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, Empty>) {
          return nullptr;
        } else {
          return &c.presence;
        }
      },
      v);
}

bool DocColumn::has_value(std::uint32_t doc) const {
  const Roaring* p = presence();
  return p != nullptr && p->contains(doc);
}

// Answers for the two single-string layouts; every other layout, string arrays included, gives
// nullopt. The view is borrowed, so it must not outlive the column's data.
std::optional<std::string_view> DocColumn::string_of(std::uint32_t doc) const {
  if (const auto* c = std::get_if<DictString>(&v)) {
    if (!c->presence.contains(doc) || doc >= c->codes.size() ||
        c->codes[doc] >= c->dictionary.size()) {
      return std::nullopt;
    }
    return c->dictionary[c->codes[doc]];
  }
  if (const auto* c = std::get_if<Text>(&v)) {
    if (!c->presence.contains(doc) || doc >= c->entry_indexes.size()) return std::nullopt;
    // A present document whose entry cannot be read yields an empty string here, whereas a bad
    // dictionary code above yields nullopt.
    return c->entry_bytes(c->entry_indexes[doc]);
  }
  return std::nullopt;
}

bool DocColumn::strings_of(std::uint32_t doc,
                           std::vector<std::optional<std::string_view>>& out) const {
  // Cleared before any check, so a reused vector never shows the previous document's strings. True
  // with an empty `out` means an empty array; false means no value.
  out.clear();
  const auto* c = std::get_if<StringArray>(&v);
  if (c == nullptr || !c->presence.contains(doc)) return false;
  const Range r = range_of(c->offsets, doc, c->codes.size());
  out.reserve(r.end - r.begin);
  for (std::size_t i = r.begin; i < r.end; ++i) {
    const std::uint32_t code = c->codes[i];
    // A code outside the dictionary reads as null, which keeps the other elements at their
    // positions.
    if (code == kNullCode || code >= c->dictionary.size()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(c->dictionary[code]);
    }
  }
  return true;
}

// Estimates the length of the value as text without building it; an absent value counts 0. A
// 5-byte string counts 7, and a string array holding "ab" and a null counts 2 + 5 + 5 = 12.
std::uint64_t DocColumn::value_bytes(std::uint32_t doc) const {
  // A number, a boolean or a point written as text, with its separator.
  constexpr std::uint64_t kScalar = 8;
  return std::visit(
      [doc](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Empty>) {
          return 0;
        } else {
          if (c.presence.isEmpty() || !c.presence.contains(doc)) return 0;
          if constexpr (std::is_same_v<C, DictString>) {
            if (doc >= c.codes.size() || c.codes[doc] >= c.dictionary.size()) return 0;
            return c.dictionary[c.codes[doc]].size() + 2;
          } else if constexpr (std::is_same_v<C, Text>) {
            if (doc >= c.entry_indexes.size() || c.entry_indexes[doc] >= c.entries.size()) return 0;
            // The length comes from the entry record, so the mapped text itself is not touched.
            return std::uint64_t{c.entries[c.entry_indexes[doc]].length} + 2;
          } else if constexpr (std::is_same_v<C, StringArray>) {
            const Range r = range_of(c.offsets, doc, c.codes.size());
            std::uint64_t bytes = 2;
            for (std::size_t i = r.begin; i < r.end; ++i) {
              const std::uint32_t code = c.codes[i];
              bytes += code == kNullCode || code >= c.dictionary.size()
                           ? 5
                           : c.dictionary[code].size() + 3;
            }
            // StringArray also has `offsets`, so its branch must stay ahead of the general array
            // branch below.
            return bytes;
          } else if constexpr (requires { c.offsets; }) {
            const Range r = range_of(c.offsets, doc, array_element_count(c));
            // Missing elements count like present ones: three integers give 2 + 8 * 3 = 26.
            return 2 + kScalar * (r.end - r.begin);
          } else {
            return kScalar;
          }
        }
      },
      v);
}

// Builds an owning copy, so the result may outlive the column. Presence decides whether there is a
// value; the bounds checks after it catch lists shorter than the bitmap implies.
std::optional<schema::FieldValue> DocColumn::get(std::uint32_t doc) const {
  using schema::FieldValue;
  return std::visit(
      [doc](const auto& c) -> std::optional<FieldValue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Empty>) {
          return std::nullopt;
        } else {
          if (c.presence.isEmpty() || !c.presence.contains(doc)) return std::nullopt;
        }
        // Empty needs a branch in this chain too, or it would reach the final else and fail the
        // static_assert there.
        if constexpr (std::is_same_v<C, Empty>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, Bool>) {
          // Absent documents have already returned, so a document not in `trues` holds false.
          return FieldValue(c.trues.contains(doc));
        } else if constexpr (std::is_same_v<C, Int32> || std::is_same_v<C, Int64> ||
                             std::is_same_v<C, Float64>) {
          if (doc >= c.values.size()) return std::nullopt;
          return FieldValue(c.values[doc]);
        } else if constexpr (std::is_same_v<C, DictString>) {
          if (doc >= c.codes.size() || c.codes[doc] >= c.dictionary.size()) return std::nullopt;
          return FieldValue(std::string(c.dictionary[c.codes[doc]]));
        } else if constexpr (std::is_same_v<C, Text>) {
          if (doc >= c.entry_indexes.size()) return std::nullopt;
          return FieldValue(std::string(c.entry_bytes(c.entry_indexes[doc])));
        } else if constexpr (std::is_same_v<C, GeoPoint>) {
          if (doc >= c.lats.size() || doc >= c.lngs.size()) return std::nullopt;
          return FieldValue(schema::LatLng{c.lats[doc], c.lngs[doc]});
        } else if constexpr (std::is_same_v<C, StringArray>) {
          const Range r = range_of(c.offsets, doc, c.codes.size());
          schema::OptStringList out;
          out.reserve(r.end - r.begin);
          for (std::size_t i = r.begin; i < r.end; ++i) {
            const std::uint32_t code = c.codes[i];
            if (code == kNullCode || code >= c.dictionary.size()) {
              out.emplace_back(std::nullopt);
            } else {
              out.emplace_back(std::string(c.dictionary[code]));
            }
          }
          return FieldValue(std::move(out));
        } else if constexpr (std::is_same_v<C, Int32Array> || std::is_same_v<C, Int64Array>) {
          const Range r = range_of(c.offsets, doc, c.elements.size());
          using Elem = typename decltype(c.elements)::value_type;
          std::vector<std::optional<Elem>> out;
          out.reserve(r.end - r.begin);
          for (std::size_t i = r.begin; i < r.end; ++i) {
            // `missing` is indexed by position in the shared element list, not within the
            // document's array: for a range beginning at 7, the second element is bit 8.
            if (c.missing.contains(static_cast<std::uint32_t>(i))) {
              out.emplace_back(std::nullopt);
            } else {
              out.emplace_back(c.elements[i]);
            }
          }
          return FieldValue(std::move(out));
        } else if constexpr (std::is_same_v<C, FloatArray>) {
          // This layout has no `missing` bitmap, so the slice is copied as it stands.
          const Range r = range_of(c.offsets, doc, c.elements.size());
          return FieldValue(
              std::vector<float>(c.elements.begin() + r.begin, c.elements.begin() + r.end));
        } else if constexpr (std::is_same_v<C, BoolArray>) {
          const Range r = range_of(c.offsets, doc, c.elements.size());
          std::vector<std::uint8_t> out;
          out.reserve(r.end - r.begin);
          for (std::size_t i = r.begin; i < r.end; ++i) {
            // Elements are bytes rather than optionals, so a missing one is marked with the value
            // kBoolMissing.
            out.push_back(c.missing.contains(static_cast<std::uint32_t>(i)) ? schema::kBoolMissing
                                                                            : c.elements[i]);
          }
          return FieldValue(std::move(out));
        } else {
          // A layout added to the variant without a branch of its own stops compilation here
          // instead of being read as points.
          static_assert(std::is_same_v<C, GeoPointArray>);
          // The shorter of the two lists sets the limit, so each index is valid in both.
          const Range r = range_of(c.offsets, doc, std::min(c.lats.size(), c.lngs.size()));
          std::vector<schema::LatLng> out;
          out.reserve(r.end - r.begin);
          for (std::size_t i = r.begin; i < r.end; ++i) out.push_back({c.lats[i], c.lngs[i]});
          return FieldValue(std::move(out));
        }
      },
      v);
}

// Only a cache hint with no effect on results, useful when called some way ahead of the read.
// Empty and Bool have no list indexed by document, so nothing is fetched for them.
void DocColumn::prefetch(std::uint32_t doc) const {
  std::visit(
      [doc](const auto& c) {
        const auto hint = [doc](const auto& list) {
          // The bounds check keeps the computed address inside the list.
          if (doc < list.size()) __builtin_prefetch(list.data() + doc);
        };
        using C = std::decay_t<decltype(c)>;
        if constexpr (requires { c.values; }) {
          hint(c.values);
        } else if constexpr (std::is_same_v<C, DictString>) {
          hint(c.codes);
        } else if constexpr (std::is_same_v<C, Text>) {
          hint(c.entry_indexes);
        } else if constexpr (std::is_same_v<C, GeoPoint>) {
          hint(c.lats);
          hint(c.lngs);
        } else if constexpr (requires { c.offsets; }) {
          // Only the offsets are fetched; where the elements lie is not known until those have
          // been read.
          hint(c.offsets);
        }
      },
      v);
}

// Gives back spare capacity without changing any value. The lists may be reallocated, which
// invalidates pointers into them, so no reader may be using the column meanwhile.
void DocColumn::shrink_to_fit() {
  std::visit(
      [](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (!std::is_same_v<C, Empty>) {
          // Presence is mostly dense: runs hold a full 65536-block in a few bytes.
          c.presence.runOptimize();
          // Comes after runOptimize, so that space freed by the conversion to runs is released as
          // well.
          c.presence.shrinkToFit();
        }
        if constexpr (std::is_same_v<C, Bool>) {
          c.trues.shrinkToFit();
        } else if constexpr (std::is_same_v<C, Int32> || std::is_same_v<C, Int64> ||
                             std::is_same_v<C, Float64>) {
          c.values.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, DictString>) {
          c.codes.shrink_to_fit();
          c.dictionary.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, Text>) {
          c.entry_indexes.shrink_to_fit();
          c.entries.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, GeoPoint>) {
          c.lats.shrink_to_fit();
          c.lngs.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, StringArray>) {
          c.offsets.shrink_to_fit();
          c.codes.shrink_to_fit();
          c.dictionary.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, Int32Array> || std::is_same_v<C, Int64Array> ||
                             std::is_same_v<C, BoolArray>) {
          c.offsets.shrink_to_fit();
          c.elements.shrink_to_fit();
          c.missing.shrinkToFit();
        } else if constexpr (std::is_same_v<C, FloatArray>) {
          c.offsets.shrink_to_fit();
          c.elements.shrink_to_fit();
        } else if constexpr (std::is_same_v<C, GeoPointArray>) {
          c.offsets.shrink_to_fit();
          c.lats.shrink_to_fit();
          c.lngs.shrink_to_fit();
        }
      },
      v);
}

// `r` supplies the size of each bitmap, while lists count their allocated capacity, so the figure
// can drop after shrink_to_fit().
std::uint64_t DocColumn::estimate_bytes(BitmapEstimate r) const {
  return std::visit(
      [r](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Empty>) {
          return 0;
        } else if constexpr (std::is_same_v<C, Bool>) {
          return r(c.presence) + r(c.trues);
        } else if constexpr (std::is_same_v<C, Int32> || std::is_same_v<C, Int64> ||
                             std::is_same_v<C, Float64>) {
          return r(c.presence) + cap_bytes(c.values);
        } else if constexpr (std::is_same_v<C, DictString>) {
          return r(c.presence) + cap_bytes(c.codes) + c.dictionary.estimate_bytes();
        } else if constexpr (std::is_same_v<C, Text>) {
          // Each entry record counts as a flat 16 bytes, and the text in the mapped file is left
          // out.
          return r(c.presence) + 16 * c.entries.capacity() + cap_bytes(c.entry_indexes);
        } else if constexpr (std::is_same_v<C, GeoPoint>) {
          return r(c.presence) + cap_bytes(c.lats) + cap_bytes(c.lngs);
        } else if constexpr (std::is_same_v<C, StringArray>) {
          return r(c.presence) + cap_bytes(c.offsets) + cap_bytes(c.codes) +
                 c.dictionary.estimate_bytes();
        } else if constexpr (std::is_same_v<C, Int32Array> || std::is_same_v<C, Int64Array> ||
                             std::is_same_v<C, BoolArray>) {
          return r(c.presence) + r(c.missing) + cap_bytes(c.offsets) + cap_bytes(c.elements);
        } else if constexpr (std::is_same_v<C, FloatArray>) {
          return r(c.presence) + cap_bytes(c.offsets) + cap_bytes(c.elements);
        } else {
          // What remains here is GeoPointArray, with its two coordinate lists counted separately.
          return r(c.presence) + cap_bytes(c.offsets) + cap_bytes(c.lats) + cap_bytes(c.lngs);
        }
      },
      v);
}

}  // namespace halvex::index
