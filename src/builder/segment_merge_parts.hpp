// The segment merge's shared pieces: each source's place in the merged numbering and the
// remapping of its document numbers, the k-way merge of sorted keys, and the entry points of
// the merge's components, one file each: postings, filter indexes, the document store, word
// forms and ids. segment_merge.cpp puts them together.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builder/merge.hpp"
#include "builder/partial_index.hpp"
#include "builder/prefix_build.hpp"
#include "builder/segment_merge.hpp"
#include "index/doc_store.hpp"
#include "index/index_segment.hpp"
#include "index/sort_index_merge.hpp"
#include "schema/schema_def.hpp"

namespace halvex::builder::merge_parts {

using index::DocColumn;
using schema::FieldType;

constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
static_assert(kDropped == index::kSortDropped);

// A source with its place in the merged numbering.
struct Placed {
  const index::IndexSegment* seg = nullptr;
  std::uint32_t base = 0;          // new number of its first kept document
  std::uint32_t kept = 0;          // kept documents
  std::vector<std::uint32_t> map;  // old -> new or kDropped; empty: new = base + old
  Roaring dropped;

  bool keeps(std::uint32_t d) const {
    return d < seg->doc_count() && (map.empty() || map[d] != kDropped);
  }
  std::uint32_t to_new(std::uint32_t d) const { return map.empty() ? base + d : map[d]; }
  // Every document kept under its own number: its lists can be taken over as they are.
  bool whole_at_start() const { return map.empty() && base == 0; }
  // Kept old numbers, ascending.
  template <class F>
  void for_each_kept(F&& f) const {
    const std::uint32_t n = seg->doc_count();
    for (std::uint32_t d = 0; d < n; ++d) {
      if (map.empty() || map[d] != kDropped) f(d, to_new(d));
    }
  }
};

// Each source's place: its kept documents numbered after the previous source's.
std::vector<Placed> place(std::span<const MergeSource> sources);

// The kept documents of `docs` under their new numbers, appended to `out` (ascending).
void remap_docs(const Placed& p, const std::uint32_t* docs, std::size_t n,
                std::vector<std::uint32_t>& out);
void remap_bitmap(const Placed& p, const Roaring& bitmap, std::vector<std::uint32_t>& out,
                  std::vector<std::uint32_t>& scratch);
Roaring bitmap_of(const std::vector<std::uint32_t>& docs);

// For every distinct key of the sources' sorted key lists (ascending), its position in each
// source or kAbsent. `keys(s)` gives source s's list (std::vector of strings or integers).
template <class Key>
struct KeyTable {
  std::vector<Key> keys;
  std::vector<std::uint32_t> at;  // keys.size() x sources
};

template <class Key, class List>
KeyTable<Key> merge_keys(const std::vector<const List*>& lists) {
  const std::size_t k = lists.size();
  KeyTable<Key> t;
  std::vector<std::size_t> pos(k, 0);
  auto head = [&](std::size_t s) -> std::optional<Key> {
    if (lists[s] == nullptr || pos[s] >= lists[s]->size()) return std::nullopt;
    return Key((*lists[s])[pos[s]]);
  };
  while (true) {
    std::optional<Key> least;
    for (std::size_t s = 0; s < k; ++s) {
      const auto h = head(s);
      if (h && (!least || *h < *least)) least = h;
    }
    if (!least) break;
    t.keys.push_back(*least);
    for (std::size_t s = 0; s < k; ++s) {
      const auto h = head(s);
      t.at.push_back(h && *h == *least ? static_cast<std::uint32_t>(pos[s]++) : kAbsent);
    }
  }
  return t;
}

// ---- postings (segment_merge_postings.cpp) ----

std::optional<index::FrozenFieldIndex> merge_field_index(const std::vector<Placed>& ps,
                                                         std::uint16_t field,
                                                         std::uint32_t doc_count);

// ---- filter indexes (segment_merge_filters.cpp) ----

std::optional<index::StringFilterIndex> merge_string_filter(const std::vector<Placed>& ps,
                                                            std::uint16_t field);
std::optional<index::NumericFilterIndex> merge_numeric_filter(const std::vector<Placed>& ps,
                                                              std::uint16_t field);
std::optional<index::BoolFilterIndex> merge_bool_filter(const std::vector<Placed>& ps,
                                                        std::uint16_t field);

// ---- document store (segment_merge_docstore.cpp) ----

std::optional<index::DocStore> merge_docstore(const std::vector<Placed>& ps,
                                              const schema::Schema& schema, std::uint32_t n);

// ---- word forms and ids (segment_merge_words.cpp) ----

// One segment's words ascending with their terms: the prefix FST's keys, mapped through the
// prefix map. The views point into `bytes` and the segment's prefix map.
struct SegmentWords {
  std::vector<char> bytes;
  SortedWordForms words;

  // The term of `word`, or nullopt when the segment lacks the word.
  std::optional<std::string_view> term_of(std::string_view word) const {
    const auto it = std::lower_bound(words.begin(), words.end(), word,
                                     [](const auto& a, std::string_view b) { return a.first < b; });
    if (it == words.end() || it->first != word) return std::nullopt;
    return it->second;
  }
};

// The merged word forms, ascending: every source's words, the earlier source's term first.
// Words of left-out documents stay only when a kept document still holds them. Nullopt when
// that cannot be told without analysing too many documents. Views into `sources`.
std::optional<SortedWordForms> merge_word_forms(const std::vector<Placed>& ps,
                                                const schema::Schema& schema,
                                                const FieldRefs& searchable,
                                                std::vector<SegmentWords>& sources);

index::IdMap merge_id_maps(const std::vector<Placed>& ps, std::uint32_t n);

}  // namespace halvex::builder::merge_parts
