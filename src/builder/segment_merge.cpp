// Segment merge: documents renumbered source after source, postings, filters and columns
// carried over under the new numbers, word forms settled without a new analysis where the
// sources allow it, then the builder's own finishing.
#include "builder/segment_merge.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "builder/build_pool.hpp"
#include "builder/build_segment.hpp"
#include "builder/build_timing.hpp"
#include "builder/merge.hpp"
#include "builder/prefix_build.hpp"
#include "builder/segment_finish.hpp"
#include "builder/typo_vocabulary.hpp"
#include "common/allocator.hpp"
#include "index/sort_index_merge.hpp"

namespace halvex::builder {
namespace {

using index::DocColumn;
using schema::FieldType;

constexpr std::uint32_t kDropped = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
static_assert(kDropped == index::kSortDropped);
// Documents analysed again, at most, to tell whether a word of a left-out document still
// occurs; past that the merge declines.
constexpr std::size_t kWordCheckDocs = 4096;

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

std::vector<Placed> place(std::span<const MergeSource> sources) {
  std::vector<Placed> out(sources.size());
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    Placed& p = out[s];
    p.seg = sources[s].segment;
    p.base = next;
    const std::uint32_t n = p.seg->doc_count();
    if (sources[s].dropped != nullptr) {
      p.dropped = *sources[s].dropped;
      roaring_bitmap_remove_range(&p.dropped.roaring, n, std::uint64_t{0x100000000});
    }
    if (p.dropped.isEmpty()) {
      p.kept = n;
    } else {
      p.map.assign(n, kDropped);
      std::uint32_t k = next;
      for (std::uint32_t d = 0; d < n; ++d) {
        if (!p.dropped.contains(d)) p.map[d] = k++;
      }
      p.kept = k - next;
    }
    next += p.kept;
  }
  return out;
}

// The kept documents of `docs` under their new numbers, appended to `out` (ascending).
void remap_docs(const Placed& p, const std::uint32_t* docs, std::size_t n,
                std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p.keeps(docs[i])) out.push_back(p.to_new(docs[i]));
  }
}

void remap_bitmap(const Placed& p, const Roaring& bitmap, std::vector<std::uint32_t>& out,
                  std::vector<std::uint32_t>& scratch) {
  scratch.resize(bitmap.cardinality());
  if (scratch.empty()) return;
  bitmap.toUint32Array(scratch.data());
  remap_docs(p, scratch.data(), scratch.size(), out);
}

Roaring bitmap_of(const std::vector<std::uint32_t>& docs) {
  Roaring r;
  if (!docs.empty()) r.addMany(docs.size(), docs.data());
  r.runOptimize();
  r.shrinkToFit();
  return r;
}

// ---- k-way merge of sorted keys ----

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

// ---- inverted indexes ----

// The kept documents of one source's list of a term under their new numbers, with their
// frequencies, in ascending order: f(new_doc, freq).
template <class F>
void for_each_kept_posting(const Placed& p, const index::PostingRef& ref,
                           std::vector<std::uint32_t>& scratch, F&& f) {
  const std::size_t card = ref.cardinality();
  const std::uint32_t* src = nullptr;
  if (ref.bitmap() != nullptr) {
    scratch.resize(card);
    if (card > 0) ref.bitmap()->docs.toUint32Array(scratch.data());
    src = scratch.data();
  } else {
    src = ref.short_docs().data();
  }
  if (p.map.empty()) {
    for (std::size_t i = 0; i < card; ++i) f(p.base + src[i], ref.frequency_at(i));
    return;
  }
  for (std::size_t i = 0; i < card; ++i) {
    if (p.keeps(src[i])) f(p.map[src[i]], ref.frequency_at(i));
  }
}

// The kept documents of one source's list of a term.
std::uint32_t kept_count(const Placed& p, const index::PostingRef& ref) {
  if (p.map.empty()) return static_cast<std::uint32_t>(ref.cardinality());
  if (const index::TermPostings* b = ref.bitmap()) {
    return static_cast<std::uint32_t>(ref.cardinality() - b->docs.and_cardinality(p.dropped));
  }
  std::uint32_t n = 0;
  for (const std::uint32_t d : ref.short_docs()) n += p.keeps(d) ? 1 : 0;
  return n;
}

// The merged inverted index of `field`, already in its compacted form (short lists and
// bitmap postings, as compact_short_postings() leaves them): a list is decoded only when it
// changes; a short list of a source kept whole is copied, and a bitmap of the first source
// kept whole is taken over with the later sources' documents added.
std::optional<index::FrozenFieldIndex> merge_field_index(const std::vector<Placed>& ps,
                                                         std::uint16_t field,
                                                         std::uint32_t doc_count) {
  std::vector<const index::FrozenFieldIndex*> idx(ps.size(), nullptr);
  std::vector<const std::vector<std::string>*> lists(ps.size(), nullptr);
  bool any = false;
  for (std::size_t s = 0; s < ps.size(); ++s) {
    if (auto it = ps[s].seg->inverted.find(field); it != ps[s].seg->inverted.end()) {
      idx[s] = &it->second;
      lists[s] = &it->second.terms;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::vector<std::uint32_t> lengths(doc_count, 0);
  for (std::size_t s = 0; s < ps.size(); ++s) {
    if (idx[s] == nullptr) continue;
    const auto& src = idx[s]->doc_lengths;
    if (ps[s].map.empty()) {
      const std::size_t n = std::min<std::size_t>(ps[s].kept, src.size());
      std::copy_n(src.begin(), n, lengths.begin() + ps[s].base);
      continue;
    }
    ps[s].for_each_kept([&](std::uint32_t d, std::uint32_t n) {
      if (d < src.size()) lengths[n] = src[d];
    });
  }
  const KeyTable<std::string_view> table =
      merge_keys<std::string_view, std::vector<std::string>>(lists);
  const std::size_t k = ps.size();
  const std::size_t num_keys = table.keys.size();
  constexpr std::size_t kGrain = 512;

  // Pass 1: every term's merged document count.
  std::vector<std::uint32_t> counts(num_keys, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, num_keys, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t t = r.begin(); t != r.end(); ++t) {
                        std::uint32_t n = 0;
                        for (std::size_t s = 0; s < k; ++s) {
                          const std::uint32_t ord = table.at[t * k + s];
                          if (ord != kAbsent) n += kept_count(ps[s], idx[s]->posting(ord));
                        }
                        counts[t] = n;
                      }
                    });
  std::size_t short_total = 0;
  std::size_t kept_terms = 0;
  std::size_t bitmaps = 0;
  for (const std::uint32_t n : counts) {
    kept_terms += n > 0 ? 1 : 0;
    if (n > 0 && n <= index::kShortPostingMax) {
      short_total += n;
    } else if (n > 0) {
      ++bitmaps;
    }
  }
  if (kept_terms == 0) return std::nullopt;
  // Offsets are 32-bit: past that every list stays a bitmap, as compaction leaves it.
  const bool all_bitmaps =
      short_total > index::PostingSlot::kBitmapPosting - index::kShortPostingMax;
  auto is_short = [&](std::uint32_t n) { return !all_bitmaps && n <= index::kShortPostingMax; };

  index::FrozenFieldIndex out = index::FrozenFieldIndex::build({}, std::move(lengths));
  out.terms.reserve(kept_terms);
  std::vector<index::PostingSlot> slots(num_keys);
  {
    std::uint32_t short_at = 0;
    std::uint32_t bitmap_at = 0;
    for (std::size_t t = 0; t < num_keys; ++t) {
      const std::uint32_t n = counts[t];
      if (n == 0) continue;
      out.terms.emplace_back(table.keys[t]);
      if (is_short(n)) {
        slots[t] = {short_at, n};
        short_at += n;
      } else {
        slots[t] = {bitmap_at++, index::PostingSlot::kBitmapPosting};
      }
    }
  }
  if (all_bitmaps) bitmaps = kept_terms;
  out.postings.resize(bitmaps);
  out.short_docs.resize(all_bitmaps ? 0 : short_total);
  out.short_freqs.resize(all_bitmaps ? 0 : short_total);

  // Pass 2: the lists, each written in its own place.
  auto merge_short = [&](std::size_t t, std::vector<std::uint32_t>& scratch) {
    std::uint32_t* docs = out.short_docs.data() + slots[t].at;
    std::uint16_t* freqs = out.short_freqs.data() + slots[t].at;
    for (std::size_t s = 0; s < k; ++s) {
      const std::uint32_t ord = table.at[t * k + s];
      if (ord == kAbsent) continue;
      const index::PostingRef ref = idx[s]->posting(ord);
      if (ps[s].map.empty() && ref.bitmap() == nullptr) {
        // A list kept whole: its documents shift by the source's base.
        const auto src = ref.short_docs();
        const auto f = ref.short_freqs();
        const std::uint32_t base = ps[s].base;
        for (std::size_t i = 0; i < src.size(); ++i) docs[i] = base + src[i];
        std::copy(f.begin(), f.end(), freqs);
        docs += src.size();
        freqs += src.size();
        continue;
      }
      for_each_kept_posting(ps[s], ref, scratch, [&](std::uint32_t d, std::uint16_t f) {
        *docs++ = d;
        *freqs++ = f;
      });
    }
  };
  // A bitmap posting: a bitmap of the first source kept whole (numbers unchanged) is taken
  // over with the later documents added, the rest gathered; run-optimised either way.
  auto merge_bitmap = [&](std::size_t t, std::vector<std::uint32_t>& docs,
                          std::vector<std::uint32_t>& scratch) {
    index::TermPostings& into = out.postings[slots[t].at];
    std::vector<std::uint16_t> freqs;
    freqs.reserve(counts[t]);
    docs.clear();
    bool has_head = false;
    for (std::size_t s = 0; s < k; ++s) {
      const std::uint32_t ord = table.at[t * k + s];
      if (ord == kAbsent) continue;
      const index::PostingRef ref = idx[s]->posting(ord);
      if (ref.bitmap() != nullptr && ps[s].whole_at_start() && !has_head && docs.empty()) {
        into.docs = ref.bitmap()->docs;
        has_head = true;
        const index::TermFreqs& f = ref.bitmap()->freqs;
        if (const auto* owned = std::get_if<0>(&f.v)) {
          freqs.insert(freqs.end(), owned->begin(), owned->end());
        } else {
          for (std::size_t i = 0; i < f.size(); ++i) freqs.push_back(f.at(i));
        }
        continue;
      }
      for_each_kept_posting(ps[s], ref, scratch, [&](std::uint32_t d, std::uint16_t f) {
        docs.push_back(d);
        freqs.push_back(f);
      });
    }
    if (!docs.empty()) into.docs.addMany(docs.size(), docs.data());
    into.docs.runOptimize();
    into.docs.shrinkToFit();
    into.freqs.v = std::move(freqs);
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, num_keys, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      std::vector<std::uint32_t> docs;
                      std::vector<std::uint32_t> scratch;
                      for (std::size_t t = r.begin(); t != r.end(); ++t) {
                        if (counts[t] == 0) continue;
                        if (is_short(counts[t])) {
                          merge_short(t, scratch);
                        } else {
                          merge_bitmap(t, docs, scratch);
                        }
                      }
                    });
  if (!all_bitmaps) {
    out.slots.reserve(kept_terms);
    for (std::size_t t = 0; t < num_keys; ++t) {
      if (counts[t] > 0) out.slots.push_back(slots[t]);
    }
  }
  return out;
}

// ---- filter indexes ----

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

// ---- document store ----

// Ascending document numbers gathered one by one and added to a bitmap at once.
struct Gathered {
  std::vector<std::uint32_t> docs;
  void add(std::uint32_t d) { docs.push_back(d); }
  void into(Roaring& r) const {
    if (!docs.empty()) r.addMany(docs.size(), docs.data());
  }
};

// A cheap fingerprint of a string: its length and its first and last eight bytes.
std::uint64_t fingerprint(std::string_view s) {
  std::uint64_t head = 0;
  std::uint64_t last = 0;
  if (!s.empty()) std::memcpy(&head, s.data(), std::min<std::size_t>(s.size(), 8));
  if (s.size() > 8) std::memcpy(&last, s.data() + s.size() - 8, 8);
  std::uint64_t h = head ^ (last * 0x9E3779B97F4A7C15ull) ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// The positions in `dict`, ascending, of the strings `keys` holds. A bit filter over the
// keys' fingerprints passes most strings of a large dictionary over without hashing them
// whole, and a large dictionary is read on several threads.
std::vector<std::uint32_t> strings_in(
    const index::StringPool& dict,
    const absl::flat_hash_map<std::string_view, std::uint32_t>& keys) {
  std::size_t bits = 1024;
  while (bits < 16 * keys.size()) bits *= 2;
  std::vector<std::uint64_t> filter(bits / 64, 0);
  const std::uint64_t mask = bits - 1;
  for (const auto& [key, _] : keys) {
    const std::uint64_t b = fingerprint(key) & mask;
    filter[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  auto scan = [&](std::size_t from, std::size_t to, std::vector<std::uint32_t>& out) {
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view s = dict[i];
      const std::uint64_t b = fingerprint(s) & mask;
      if ((filter[b / 64] >> (b % 64) & 1) != 0 && keys.contains(s)) {
        out.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<std::uint32_t> found;
  if (dict.size() <= kBlock) {
    scan(0, dict.size(), found);
    return found;
  }
  std::vector<std::vector<std::uint32_t>> per_block((dict.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(std::size_t{0}, per_block.size(), [&](std::size_t k) {
    scan(k * kBlock, std::min(dict.size(), (k + 1) * kBlock), per_block[k]);
  });
  for (const auto& block : per_block) found.insert(found.end(), block.begin(), block.end());
  return found;
}

// The merged dictionary of one string column, codes in order of first use over the kept
// values, and per source the translation of its codes (kAbsent for codes no kept value uses).
// `each(s, f)` calls f(code) for every kept value of source s in order; `text(s, code)` is the
// string of a code. The first source's strings need no lookup (its dictionary holds each
// string once); the later sources' strings are gathered in a map of their own, which one pass
// over the first source's strings completes, so that a large first source is never hashed
// into a map.
// `pool(s)` is source s's dictionary when it has one (else nullptr): a first source whose
// values use its codes in order, each of them, hands its dictionary over in one copy.
template <class Each, class Text, class Pool>
std::vector<std::vector<std::uint32_t>> merge_dictionary(const std::vector<std::size_t>& sizes,
                                                         Each each, Text text, Pool pool,
                                                         index::StringPool& dict) {
  const std::size_t k = sizes.size();
  std::vector<std::vector<std::uint32_t>> tr(k);
  std::size_t first = k;
  for (std::size_t s = 0; s < k; ++s) {
    if (sizes[s] > 0 && first == k) first = s;
    tr[s].assign(sizes[s], kAbsent);
  }
  if (first == k) return tr;
  const index::StringPool* whole = pool(first);
  bool in_order = whole != nullptr && whole->size() == sizes[first];
  if (in_order) {
    std::uint32_t next = 0;
    each(first, [&](std::uint32_t code) {
      if (code == next) {
        ++next;
      } else if (code > next) {
        in_order = false;
      }
    });
    in_order = in_order && next == sizes[first];
  }
  // Room for every string up front: growing a large dictionary's offsets copies them.
  std::size_t strings = 0;
  std::size_t bytes = 0;
  for (std::size_t s = 0; s < k; ++s) {
    strings += sizes[s];
    if (const index::StringPool* p = pool(s)) bytes += p->byte_size();
  }
  if (in_order) {
    const std::size_t later_bytes = bytes - std::min<std::size_t>(bytes, whole->byte_size());
    dict.reserve(strings, later_bytes);
    dict = *whole;  // keeps the room reserved
    for (std::size_t c = 0; c < sizes[first]; ++c) tr[first][c] = static_cast<std::uint32_t>(c);
  } else {
    dict.reserve(strings, bytes);
    each(first, [&](std::uint32_t code) {
      if (tr[first][code] != kAbsent) return;
      tr[first][code] = static_cast<std::uint32_t>(dict.size());
      dict.push_back(text(first, code));
    });
  }
  absl::flat_hash_map<std::string_view, std::uint32_t> later;
  for (std::size_t s = first + 1; s < k; ++s) {
    each(s, [&](std::uint32_t code) { later.try_emplace(text(s, code), kAbsent); });
  }
  if (later.empty()) return tr;
  for (const std::uint32_t i : strings_in(dict, later)) later.find(dict[i])->second = i;
  for (std::size_t s = first + 1; s < k; ++s) {
    each(s, [&](std::uint32_t code) {
      if (tr[s][code] != kAbsent) return;
      std::uint32_t& merged = later.find(text(s, code))->second;
      if (merged == kAbsent) {
        merged = static_cast<std::uint32_t>(dict.size());
        dict.push_back(text(s, code));
      }
      tr[s][code] = merged;
    });
  }
  return tr;
}

// Whether source `p` is kept whole at the start of the merged numbering and `tr` translates
// each of its `size` codes to itself.
bool keeps_codes(const Placed& p, const std::vector<std::uint32_t>& tr, std::size_t size) {
  if (!p.whole_at_start() || tr.size() < size) return false;
  for (std::size_t c = 0; c < size; ++c) {
    if (tr[c] != c) return false;
  }
  return true;
}

// Whether a column of the first source can be copied as it stands: the source is kept whole
// at the start of the merged numbering, `presence` holds none of its numbers past the end,
// `tr` translates its codes to themselves and each of its `codes` (one per document) is
// below `size`.
bool copies_whole(const Placed& p, const std::vector<std::uint32_t>& tr,
                  const std::vector<std::uint32_t>& codes, const Roaring& presence,
                  std::size_t size) {
  const std::uint32_t docs = p.seg->doc_count();
  if (!keeps_codes(p, tr, size) || codes.size() < docs ||
      (!presence.isEmpty() && presence.maximum() >= docs)) {
    return false;
  }
  std::uint32_t high = 0;
  for (std::uint32_t d = 0; d < docs; ++d) high = std::max(high, codes[d]);
  return docs == 0 || high < size;
}

// The same for a string-array column: also its offsets are those the merge would write
// (ascending from 0, documents without a value owning no element) and every element code
// is below the dictionary's size or marks a missing element.
bool copies_whole_arrays(const Placed& p, const std::vector<std::uint32_t>& tr,
                         const DocColumn::StringArray& c) {
  const std::uint32_t docs = p.seg->doc_count();
  const std::size_t size = c.dictionary.size();
  if (!keeps_codes(p, tr, size) || c.offsets.size() < std::size_t{docs} + 1 || c.offsets[0] != 0) {
    return false;
  }
  for (std::uint32_t d = 0; d < docs; ++d) {
    if (c.offsets[d + 1] < c.offsets[d]) return false;
  }
  const std::uint32_t elements = c.offsets[docs];
  if (elements > c.codes.size()) return false;
  std::uint64_t held = 0;
  for (const std::uint32_t d : c.presence) {
    if (d >= docs) return false;
    held += c.offsets[d + 1] - c.offsets[d];
  }
  if (held != elements) return false;
  for (std::uint32_t i = 0; i < elements; ++i) {
    if (c.codes[i] != index::kNullCode && c.codes[i] >= size) return false;
  }
  return true;
}

// The merged column of `field` (at position `id`); nullopt when a source holds a kind the
// field's type never gives.
std::optional<DocColumn> merge_column(const std::vector<Placed>& ps, const schema::FieldDef& field,
                                      std::uint16_t id, std::uint32_t n) {
  const FieldType::Code type = field.type.code;
  if (id > std::numeric_limits<std::uint8_t>::max()) return DocColumn::Empty{};
  if (type == FieldType::Object || type == FieldType::ObjectArray || type == FieldType::Auto) {
    return DocColumn::Bool{};
  }
  auto source_column = [&](const Placed& p) -> const DocColumn* {
    const DocColumn* c = p.seg->docs.column(id);
    return c == nullptr || c->kind() == DocColumn::Kind::Empty ? nullptr : c;
  };
  bool ok = true;
  auto expect = [&]<class C>(const Placed& p) -> const C* {
    const DocColumn* c = source_column(p);
    if (c == nullptr) return nullptr;
    const C* typed = c->as<C>();
    // A Bool column with no value is what the builder leaves for fields it cannot store.
    if (typed == nullptr &&
        !(c->kind() == DocColumn::Kind::Bool && c->as<DocColumn::Bool>()->presence.isEmpty())) {
      ok = false;
    }
    return typed;
  };

  switch (type) {
    case FieldType::Text:
    case FieldType::String: {
      // Codes per kept document: a dictionary column's codes, or a text column's entries.
      std::vector<const DocColumn::DictString*> dicts(ps.size(), nullptr);
      std::vector<const DocColumn::Text*> texts(ps.size(), nullptr);
      std::vector<std::size_t> sizes(ps.size(), 0);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        const DocColumn* c = source_column(ps[s]);
        if (c == nullptr) continue;
        if ((dicts[s] = c->as<DocColumn::DictString>()) != nullptr) {
          sizes[s] = dicts[s]->dictionary.size();
        } else if ((texts[s] = c->as<DocColumn::Text>()) != nullptr) {
          sizes[s] = texts[s]->entries.size();
        } else if (!(c->kind() == DocColumn::Kind::Bool &&
                     c->as<DocColumn::Bool>()->presence.isEmpty())) {
          return std::nullopt;
        }
      }
      // f(old document, code) for every kept document holding a value.
      auto each_doc = [&](std::size_t s, auto&& f) {
        const Placed& p = ps[s];
        if (const auto* d = dicts[s]) {
          for (const std::uint32_t doc : d->presence) {
            if (!p.keeps(doc) || doc >= d->codes.size() || d->codes[doc] >= sizes[s]) continue;
            f(doc, d->codes[doc]);
          }
        } else if (const auto* t = texts[s]) {
          for (const std::uint32_t doc : t->presence) {
            if (!p.keeps(doc) || doc >= t->entry_indexes.size()) continue;
            // An entry past the list reads as the empty text, like the column itself.
            f(doc,
              std::min<std::uint32_t>(t->entry_indexes[doc], static_cast<std::uint32_t>(sizes[s])));
          }
        }
      };
      // A text column's missing entry gets one extra code of its own.
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (texts[s] != nullptr) ++sizes[s];
      }
      auto text = [&](std::size_t s, std::uint32_t code) -> std::string_view {
        if (dicts[s] != nullptr) return dicts[s]->dictionary[code];
        return texts[s]->entry_bytes(code);
      };
      DocColumn::DictString out;
      const auto tr = merge_dictionary(
          sizes,
          [&](std::size_t s, auto&& f) {
            each_doc(s, [&](std::uint32_t, std::uint32_t c) { f(c); });
          },
          text,
          [&](std::size_t s) { return dicts[s] != nullptr ? &dicts[s]->dictionary : nullptr; },
          out.dictionary);
      out.codes.assign(n, 0);
      Gathered pres;
      std::size_t from = 0;
      if (dicts[0] != nullptr &&
          copies_whole(ps[0], tr[0], dicts[0]->codes, dicts[0]->presence, sizes[0])) {
        std::copy_n(dicts[0]->codes.begin(), ps[0].seg->doc_count(), out.codes.begin());
        out.presence = dicts[0]->presence;
        from = 1;
      }
      for (std::size_t s = from; s < ps.size(); ++s) {
        each_doc(s, [&](std::uint32_t doc, std::uint32_t code) {
          const std::uint32_t to = ps[s].to_new(doc);
          out.codes[to] = tr[s][code];
          pres.add(to);
        });
      }
      if (pres.docs.empty() && out.presence.isEmpty()) return DocColumn::Empty{};
      pres.into(out.presence);
      return out;
    }
    case FieldType::Int32:
    case FieldType::Int64:
    case FieldType::Float64: {
      auto scalar = [&]<class C>() -> std::optional<DocColumn> {
        C out;
        out.values.assign(n, {});
        Gathered pres;
        std::size_t from = 0;
        // A column with a value for every document of a source kept whole at the start is
        // copied as it stands.
        if (ps[0].whole_at_start()) {
          const C* c = expect.template operator()<C>(ps[0]);
          const std::uint32_t docs = ps[0].seg->doc_count();
          if (c != nullptr && docs > 0 && c->values.size() >= docs &&
              c->presence.cardinality() == docs && c->presence.maximum() == docs - 1) {
            std::copy_n(c->values.begin(), docs, out.values.begin());
            out.presence = c->presence;
            from = 1;
          }
        }
        for (std::size_t s = from; s < ps.size(); ++s) {
          const Placed& p = ps[s];
          const C* c = expect.template operator()<C>(p);
          if (c == nullptr) continue;
          for (const std::uint32_t doc : c->presence) {
            if (!p.keeps(doc) || doc >= c->values.size()) continue;
            out.values[p.to_new(doc)] = c->values[doc];
            pres.add(p.to_new(doc));
          }
        }
        if (!ok) return std::nullopt;
        pres.into(out.presence);
        return out;
      };
      if (type == FieldType::Int32) return scalar.template operator()<DocColumn::Int32>();
      if (type == FieldType::Int64) return scalar.template operator()<DocColumn::Int64>();
      return scalar.template operator()<DocColumn::Float64>();
    }
    case FieldType::Bool: {
      DocColumn::Bool out;
      Gathered pres;
      Gathered trues;
      std::size_t from = 0;
      // The bitmaps of a source kept whole at the start, copied as they stand.
      if (ps[0].whole_at_start()) {
        const auto* c = expect.template operator()<DocColumn::Bool>(ps[0]);
        const std::uint32_t docs = ps[0].seg->doc_count();
        const auto below = [docs](const Roaring& r) { return r.isEmpty() || r.maximum() < docs; };
        if (c != nullptr && below(c->presence) && below(c->trues)) {
          out.presence = c->presence;
          out.trues = c->trues;
          from = 1;
        }
      }
      for (std::size_t s = from; s < ps.size(); ++s) {
        const Placed& p = ps[s];
        const auto* c = expect.template operator()<DocColumn::Bool>(p);
        if (c == nullptr) continue;
        for (const std::uint32_t doc : c->presence) {
          if (!p.keeps(doc)) continue;
          pres.add(p.to_new(doc));
        }
        for (const std::uint32_t doc : c->trues) {
          if (p.keeps(doc)) trues.add(p.to_new(doc));
        }
      }
      if (!ok) return std::nullopt;
      pres.into(out.presence);
      trues.into(out.trues);
      return out;
    }
    case FieldType::GeoPoint: {
      DocColumn::GeoPoint out;
      out.lats.assign(n, 0.0);
      out.lngs.assign(n, 0.0);
      Gathered pres;
      for (const Placed& p : ps) {
        const auto* c = expect.template operator()<DocColumn::GeoPoint>(p);
        if (c == nullptr) continue;
        for (const std::uint32_t doc : c->presence) {
          if (!p.keeps(doc) || doc >= c->lats.size() || doc >= c->lngs.size()) continue;
          out.lats[p.to_new(doc)] = c->lats[doc];
          out.lngs[p.to_new(doc)] = c->lngs[doc];
          pres.add(p.to_new(doc));
        }
      }
      if (!ok) return std::nullopt;
      pres.into(out.presence);
      return out;
    }
    default:
      break;
  }

  // Array kinds: document by document in new order, elements appended.
  // `out` may already hold the sources before `from`.
  auto arrays = [&]<class C>(auto&& append, C out, std::size_t from) -> std::optional<DocColumn> {
    out.offsets.reserve(static_cast<std::size_t>(n) + 1);
    // Room for every source's elements: growing a large column copies it.
    std::size_t elements = 0;
    for (std::size_t s = from; s < ps.size(); ++s) {
      if (const C* c = expect.template operator()<C>(ps[s])) {
        elements += index::array_element_count(*c);
      }
    }
    if constexpr (requires { out.elements; }) {
      out.elements.reserve(out.elements.size() + elements);
    } else if constexpr (requires { out.codes; }) {
      out.codes.reserve(out.codes.size() + elements);
    } else {
      out.lats.reserve(out.lats.size() + elements);
      out.lngs.reserve(out.lngs.size() + elements);
    }
    Gathered pres;
    std::vector<std::uint32_t> held;
    for (std::size_t s = from; s < ps.size(); ++s) {
      const Placed& p = ps[s];
      const C* c = expect.template operator()<C>(p);
      held.resize(c != nullptr ? c->presence.cardinality() : 0);
      if (!held.empty()) c->presence.toUint32Array(held.data());
      std::size_t next = 0;  // the first document of `held` not passed yet
      const std::uint32_t docs = p.seg->doc_count();
      for (std::uint32_t d = 0; d < docs; ++d) {
        if (!p.keeps(d)) continue;
        out.offsets.push_back(static_cast<std::uint32_t>(index::array_element_count(out)));
        while (next < held.size() && held[next] < d) ++next;
        if (next >= held.size() || held[next] != d) continue;
        pres.add(p.to_new(d));
        if (static_cast<std::size_t>(d) + 1 >= c->offsets.size()) continue;
        append(out, *c, c->offsets[d], c->offsets[d + 1]);
      }
    }
    if (!ok) return std::nullopt;
    out.offsets.push_back(static_cast<std::uint32_t>(index::array_element_count(out)));
    pres.into(out.presence);
    return out;
  };
  auto optional_elements = [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
    e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.elements.size()));
    for (std::uint32_t i = b; i < e; ++i) {
      if (c.missing.contains(i)) out.missing.add(static_cast<std::uint32_t>(out.elements.size()));
      out.elements.push_back(c.elements[i]);
    }
  };

  switch (type) {
    case FieldType::StringArray:
    case FieldType::StringStar: {
      std::vector<const DocColumn::StringArray*> cols(ps.size(), nullptr);
      std::vector<std::size_t> sizes(ps.size(), 0);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        cols[s] = expect.template operator()<DocColumn::StringArray>(ps[s]);
        if (cols[s] != nullptr) sizes[s] = cols[s]->dictionary.size();
      }
      if (!ok) return std::nullopt;
      // f(code) for every element of a kept document, in order.
      auto each = [&](std::size_t s, auto&& f) {
        const DocColumn::StringArray* c = cols[s];
        if (c == nullptr) return;
        for (const std::uint32_t doc : c->presence) {
          if (!ps[s].keeps(doc) || static_cast<std::size_t>(doc) + 1 >= c->offsets.size()) continue;
          const std::uint32_t e = std::min<std::uint32_t>(
              c->offsets[doc + 1], static_cast<std::uint32_t>(c->codes.size()));
          for (std::uint32_t i = c->offsets[doc]; i < e; ++i) {
            if (c->codes[i] < sizes[s]) f(c->codes[i]);
          }
        }
      };
      index::StringPool dictionary;
      const auto tr = merge_dictionary(
          sizes, each, [&](std::size_t s, std::uint32_t code) { return cols[s]->dictionary[code]; },
          [&](std::size_t s) { return cols[s] != nullptr ? &cols[s]->dictionary : nullptr; },
          dictionary);
      DocColumn::StringArray seeded;
      std::size_t from = 0;
      if (cols[0] != nullptr && copies_whole_arrays(ps[0], tr[0], *cols[0])) {
        const std::uint32_t docs = ps[0].seg->doc_count();
        std::size_t later = 0;
        for (std::size_t s = 1; s < ps.size(); ++s) {
          if (cols[s] != nullptr) later += cols[s]->codes.size();
        }
        seeded.offsets.reserve(static_cast<std::size_t>(n) + 1);
        seeded.codes.reserve(cols[0]->offsets[docs] + later);
        seeded.offsets.assign(cols[0]->offsets.begin(), cols[0]->offsets.begin() + docs);
        seeded.codes.assign(cols[0]->codes.begin(),
                            cols[0]->codes.begin() + cols[0]->offsets[docs]);
        seeded.presence = cols[0]->presence;
        from = 1;
      }
      auto column = arrays.template operator()<DocColumn::StringArray>(
          [&](DocColumn::StringArray& out, const DocColumn::StringArray& c, std::uint32_t b,
              std::uint32_t e) {
            std::size_t s = 0;
            while (s < cols.size() && cols[s] != &c) ++s;
            e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.codes.size()));
            for (std::uint32_t i = b; i < e; ++i) {
              const std::uint32_t code = c.codes[i];
              out.codes.push_back(code == index::kNullCode || code >= c.dictionary.size()
                                      ? index::kNullCode
                                      : tr[s][code]);
            }
          },
          std::move(seeded), from);
      if (column) std::get<DocColumn::StringArray>(column->v).dictionary = std::move(dictionary);
      return column;
    }
    case FieldType::Int32Array:
      return arrays.template operator()<DocColumn::Int32Array>(optional_elements, {}, 0);
    case FieldType::Int64Array:
      return arrays.template operator()<DocColumn::Int64Array>(optional_elements, {}, 0);
    case FieldType::BoolArray:
      return arrays.template operator()<DocColumn::BoolArray>(optional_elements, {}, 0);
    case FieldType::FloatArray:
      return arrays.template operator()<DocColumn::FloatArray>(
          [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
            e = std::min<std::uint32_t>(e, static_cast<std::uint32_t>(c.elements.size()));
            out.elements.insert(out.elements.end(), c.elements.begin() + b, c.elements.begin() + e);
          },
          DocColumn::FloatArray{}, 0);
    case FieldType::GeoPointArray:
      return arrays.template operator()<DocColumn::GeoPointArray>(
          [](auto& out, const auto& c, std::uint32_t b, std::uint32_t e) {
            e = std::min<std::uint32_t>(
                e, static_cast<std::uint32_t>(std::min(c.lats.size(), c.lngs.size())));
            for (std::uint32_t i = b; i < e; ++i) {
              out.lats.push_back(c.lats[i]);
              out.lngs.push_back(c.lngs[i]);
            }
          },
          DocColumn::GeoPointArray{}, 0);
    default:
      break;
  }
  return DocColumn::Bool{};
}

// The kept documents' ids and languages in new order. A first source kept whole hands its
// lists over by copy (a pool's sealed bytes are shared by copies: 1M ids ~1.5 ms against
// ~8 ms pushed one by one), the other sources' ids follow one by one.
void merge_ids(const std::vector<Placed>& ps, std::uint32_t n, index::DocStore& out) {
  std::size_t from = 0;
  if (!ps.empty() && ps[0].whole_at_start()) {
    const index::DocStore& head = ps[0].seg->docs;
    const std::uint32_t docs = ps[0].seg->doc_count();
    if (head.ids.size() == docs && head.languages.size() == docs) {
      std::size_t later_bytes = 0;
      for (std::size_t s = 1; s < ps.size(); ++s) later_bytes += ps[s].seg->docs.ids.byte_size();
      out.ids.reserve(n, later_bytes);
      out.ids = head.ids;  // keeps the room reserved
      out.languages = head.languages;
      out.languages.reserve(n);
      from = 1;
    }
  }
  if (from == 0) {
    out.languages.reserve(n);
    std::size_t id_bytes = 0;
    for (const Placed& p : ps) id_bytes += p.seg->docs.ids.byte_size();
    out.ids.reserve(n, id_bytes);
  }
  for (std::size_t s = from; s < ps.size(); ++s) {
    const Placed& p = ps[s];
    p.for_each_kept([&](std::uint32_t d, std::uint32_t) {
      out.ids.push_back(d < p.seg->docs.ids.size() ? p.seg->docs.ids[d] : std::string_view());
      out.languages.push_back(d < p.seg->docs.languages.size()
                                  ? p.seg->docs.languages[d]
                                  : static_cast<std::uint8_t>(schema::Language::English));
    });
  }
}

std::optional<index::DocStore> merge_docstore(const std::vector<Placed>& ps,
                                              const schema::Schema& schema, std::uint32_t n) {
  index::DocStore out;
  out.doc_count = n;
  if (n == 0) return out;
  std::vector<std::optional<DocColumn>> columns(schema.fields.size());
  tbb::parallel_invoke(
      [&] { merge_ids(ps, n, out); },
      [&] {
        tbb::parallel_for(std::size_t{0}, schema.fields.size(), [&](std::size_t i) {
          columns[i] = merge_column(ps, schema.fields[i], static_cast<std::uint16_t>(i), n);
        });
      });
  out.columns.reserve(columns.size());
  for (auto& c : columns) {
    if (!c) return std::nullopt;
    out.columns.push_back(std::move(*c));
  }
  return out;
}

// ---- word forms and ids ----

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

void read_segment_words(const index::IndexSegment& seg, SegmentWords& out) {
  std::vector<std::size_t> ends;
  common::FstStream stream = seg.prefix_fst.stream();
  while (stream.next()) {
    out.bytes.insert(out.bytes.end(), stream.key().begin(), stream.key().end());
    ends.push_back(out.bytes.size());
  }
  out.words.reserve(ends.size());
  const index::PrefixMap& pm = seg.prefix_map;
  std::size_t m = 0;
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::string_view word(out.bytes.data() + begin, end - begin);
    begin = end;
    while (m < pm.words.size() && std::string_view(pm.words[m]) < word) ++m;
    const bool mapped = m < pm.words.size() && pm.words[m] == word && m < pm.terms.size();
    out.words.emplace_back(word, mapped ? std::string_view(pm.terms[m]) : word);
  }
}

// The (lower-cased word, term) pairs of the searchable values of one stored document.
void document_words(const index::IndexSegment& seg, std::uint32_t doc, const schema::Schema& schema,
                    const FieldRefs& searchable,
                    const std::function<bool(const text::AnalyzedTerm&)>& each) {
  const auto stored = seg.docs.get_document(doc);
  if (!stored) return;
  for (const schema::FieldDef& f : searchable) {
    const schema::FieldValue* value = stored->value_of(f.field_id);
    if (value == nullptr) continue;
    auto one = [&](const std::string& text) {
      for (const text::AnalyzedTerm& t : analyze_field_text(text, schema, f, stored->language)) {
        if (!each(t)) return false;
      }
      return true;
    };
    if (value->kind() == schema::FieldValue::Kind::String) {
      if (!one(std::get<std::string>(value->v))) return;
    } else if (value->kind() == schema::FieldValue::Kind::StringArray) {
      for (const auto& e : std::get<schema::OptStringList>(value->v)) {
        if (e && !one(*e)) return;
      }
    }
  }
}

// True when a word's term depends on the word alone: one stemming setting for every searchable
// field and, when stemming is on, one language for every document.
bool terms_depend_on_word_alone(const std::vector<Placed>& ps, const FieldRefs& searchable) {
  if (searchable.empty()) return true;
  const schema::FieldDef& first = searchable.front();
  bool stems = false;
  for (const schema::FieldDef& f : searchable) {
    if (f.stem != first.stem || f.stem_dictionary != first.stem_dictionary) return false;
    stems |= f.stem;
  }
  if (!stems) return true;
  std::optional<std::uint8_t> lang;
  for (const Placed& p : ps) {
    for (const std::uint8_t l : p.seg->docs.languages) {
      if (lang && *lang != l) return false;
      lang = l;
    }
  }
  return true;
}

// The merged word forms, ascending: every source's words, the earlier source's term first.
// Words of left-out documents stay only when a kept document still holds them. Nullopt when
// that cannot be told without analysing too many documents. Views into `sources`.
std::optional<SortedWordForms> merge_word_forms(const std::vector<Placed>& ps,
                                                const schema::Schema& schema,
                                                const FieldRefs& searchable,
                                                std::vector<SegmentWords>& sources) {
  sources.resize(ps.size());
  tbb::parallel_for(std::size_t{0}, ps.size(),
                    [&](std::size_t s) { read_segment_words(*ps[s].seg, sources[s]); });
  SortedWordForms out;
  {
    std::size_t total = 0;
    for (const auto& w : sources) total += w.words.size();
    out.reserve(total);
    std::vector<std::size_t> pos(ps.size(), 0);
    while (true) {
      std::optional<std::pair<std::string_view, std::string_view>> least;
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (pos[s] >= sources[s].words.size()) continue;
        const auto& w = sources[s].words[pos[s]];
        if (!least || w.first < least->first) least = w;
      }
      if (!least) break;
      out.push_back(*least);
      for (std::size_t s = 0; s < ps.size(); ++s) {
        if (pos[s] < sources[s].words.size() && sources[s].words[pos[s]].first == least->first) {
          ++pos[s];
        }
      }
    }
  }
  bool any_dropped = false;
  for (const Placed& p : ps) any_dropped |= !p.dropped.isEmpty();
  if (!any_dropped) return out;
  if (!terms_depend_on_word_alone(ps, searchable)) return std::nullopt;

  // The words of the left-out documents.
  StringMap<std::string> gone;
  for (const Placed& p : ps) {
    for (const std::uint32_t d : p.dropped) {
      document_words(*p.seg, d, schema, searchable, [&](const text::AnalyzedTerm& t) {
        gone.try_emplace(t.lowercased, t.term);
        return true;
      });
    }
  }
  // Words per term, for the terms of those words, in each source that lost documents.
  absl::flat_hash_set<std::string_view> gone_terms;
  for (const auto& [word, term] : gone) gone_terms.insert(term);
  std::vector<absl::flat_hash_map<std::string_view, std::uint32_t>> forms(ps.size());
  for (std::size_t s = 0; s < ps.size(); ++s) {
    if (ps[s].dropped.isEmpty()) continue;
    for (const auto& [word, term] : sources[s].words) {
      if (gone_terms.contains(term)) ++forms[s][term];
    }
  }
  std::size_t budget = kWordCheckDocs;
  // 1: a kept document of source s holds the word; 0: none does; -1: undecided within the
  // budget. Only called for a source that lost documents and lists the word.
  auto still_in = [&](std::size_t s, std::string_view word, std::string_view term) -> int {
    const Placed& p = ps[s];
    const bool only_form = forms[s][term] == 1;
    for (const schema::FieldDef& f : searchable) {
      auto it = p.seg->inverted.find(f.field_id);
      if (it == p.seg->inverted.end()) continue;
      const auto ord = it->second.find(term);
      if (!ord) continue;
      const index::PostingRef ref = it->second.posting(*ord);
      // Where the word is its term's only form, any kept holder of the term holds the word.
      if (only_form) {
        if (const auto* b = ref.bitmap()) {
          if (ref.cardinality() > b->docs.and_cardinality(p.dropped)) return 1;
        } else {
          for (const std::uint32_t d : ref.short_docs()) {
            if (p.keeps(d)) return 1;
          }
        }
        continue;
      }
      int found = 0;
      auto check = [&](std::uint32_t d) {
        if (!p.keeps(d)) return true;
        if (budget == 0) {
          found = -1;
          return false;
        }
        --budget;
        document_words(*p.seg, d, schema, searchable, [&](const text::AnalyzedTerm& t) {
          if (t.lowercased == word) found = 1;
          return found == 0;
        });
        return found == 0;
      };
      if (const auto* b = ref.bitmap()) {
        for (const std::uint32_t d : b->docs) {
          if (!check(d)) break;
        }
      } else {
        for (const std::uint32_t d : ref.short_docs()) {
          if (!check(d)) break;
        }
      }
      if (found != 0) return found;
    }
    return 0;
  };
  absl::flat_hash_set<std::string_view> absent;
  for (const auto& [word, term] : gone) {
    // Sources that lost nothing and list the word settle it at once.
    bool present = false;
    for (std::size_t s = 0; s < ps.size() && !present; ++s) {
      present = ps[s].dropped.isEmpty() && sources[s].term_of(word).has_value();
    }
    for (std::size_t s = 0; s < ps.size() && !present; ++s) {
      if (ps[s].dropped.isEmpty() || !sources[s].term_of(word)) continue;
      const int r = still_in(s, word, term);
      if (r < 0) return std::nullopt;
      present = r == 1;
    }
    if (!present) absent.insert(word);
  }
  if (!absent.empty()) {
    std::erase_if(out, [&](const auto& w) { return absent.contains(w.first); });
  }
  return out;
}

// The id map of the kept documents under their new numbers: the sources' sorted ids merged,
// equal ids by source. A source's run before the next source's head is found by a galloping
// search and copied without comparing each id (1M stored and 10 000 new ids: a few thousand
// runs).
index::IdMap merge_id_maps(const std::vector<Placed>& ps, std::uint32_t n) {
  index::IdMap out;
  std::size_t bytes = 0;
  for (const Placed& p : ps) bytes += p.seg->id_map.ids.byte_size();
  out.ids.reserve(n, bytes);
  out.doc_numbers.reserve(n);
  const std::size_t k = ps.size();
  std::vector<std::size_t> pos(k, 0);
  auto size = [&](std::size_t s) {
    const index::IdMap& m = ps[s].seg->id_map;
    return std::min(m.ids.size(), m.doc_numbers.size());
  };
  auto id = [&](std::size_t s, std::size_t i) { return ps[s].seg->id_map.ids[i]; };
  // Entry i of source s comes before entry j of source t != s: by id, then by source.
  auto before = [&](std::size_t s, std::size_t i, std::size_t t, std::size_t j) {
    const int c = id(s, i).compare(id(t, j));
    return c < 0 || (c == 0 && s < t);
  };
  while (true) {
    // The source whose head comes first, and the one whose head comes next.
    std::size_t best = k;
    std::size_t next = k;
    for (std::size_t s = 0; s < k; ++s) {
      if (pos[s] >= size(s)) continue;
      if (best == k || before(s, pos[s], best, pos[best])) {
        next = best;
        best = s;
      } else if (next == k || before(s, pos[s], next, pos[next])) {
        next = s;
      }
    }
    if (best == k) break;
    const std::size_t start = pos[best];
    std::size_t end = size(best);
    if (next != k) {
      // The first entry of `best` after start that does not come before next's head: probes
      // at start+1, +2, +4, ..., then a binary search between the last two.
      auto first = [&](std::size_t i) { return before(best, i, next, pos[next]); };
      std::size_t lo = start + 1;
      std::size_t hi = start + 1;
      std::size_t reach = 1;
      while (hi < end && first(hi)) {
        lo = hi + 1;
        hi = start + 1 + reach;
        reach = 2 * reach + 1;
      }
      hi = std::min(hi, end);
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (first(mid)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      end = lo;
    }
    const Placed& p = ps[best];
    const index::IdMap& m = p.seg->id_map;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint32_t d = m.doc_numbers[i];
      if (!p.keeps(d)) continue;
      out.ids.push_back(m.ids[i]);
      out.doc_numbers.push_back(p.to_new(d));
    }
    pos[best] = end;
  }
  return out;
}

// A one-slot arena of the calling thread, for small merges.
tbb::task_arena& inline_arena() {
  thread_local tbb::task_arena arena(1, 1);
  return arena;
}

std::optional<index::IndexSegment> merge_in_arena(const schema::Schema& schema,
                                                  std::span<const MergeSource> sources) {
  const common::SteadyTime started = common::steady_now();
  const std::vector<Placed> ps = place(sources);
  std::uint64_t total = 0;
  for (const Placed& p : ps) total += p.kept;
  if (total > std::numeric_limits<std::uint32_t>::max() - 1) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(total);
  const FieldRefs searchable = searchable_fields(schema);

  // The document store and the indexes read different parts of the sources: merged side
  // by side.
  std::optional<index::DocStore> docstore;
  std::uint64_t docstore_ms = 0;
  std::optional<SortedWordForms> words;
  std::vector<SegmentWords> word_sources;
  MergedIndex merged;
  std::uint64_t merge_ms = 0;
  std::optional<index::IdMap> id_map;
  // The typo index of the source with the most typo terms lends its deletes.
  const text::SymSpellIndex* typo_base = nullptr;
  for (const Placed& p : ps) {
    if (typo_base == nullptr || p.seg->symspell.terms.size() > typo_base->terms.size()) {
      typo_base = &p.seg->symspell;
    }
  }
  // When every document stays, a term's frequencies are the sums of the sources': the typo
  // index and the prefix structures are then built beside the postings.
  const bool keeps_all = std::all_of(ps.begin(), ps.end(), [](const Placed& p) {
    return p.map.empty() && p.kept == p.seg->doc_count();
  });
  std::optional<FinishInput::Vocabulary> vocabulary;
  common::SteadyTime merge_start;
  // Postings and filter indexes, field by field.
  const auto merge_postings_and_filters = [&] {
    std::vector<std::uint16_t> fields(schema.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<std::uint16_t>(i);
    std::vector<std::optional<index::FrozenFieldIndex>> inverted(fields.size());
    std::vector<std::optional<index::StringFilterIndex>> strings(fields.size());
    std::vector<std::optional<index::NumericFilterIndex>> numerics(fields.size());
    std::vector<std::optional<index::BoolFilterIndex>> bools(fields.size());
    tbb::parallel_for(std::size_t{0}, fields.size(), [&](std::size_t i) {
      inverted[i] = merge_field_index(ps, fields[i], n);
      strings[i] = merge_string_filter(ps, fields[i]);
      numerics[i] = merge_numeric_filter(ps, fields[i]);
      bools[i] = merge_bool_filter(ps, fields[i]);
    });
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (inverted[i]) merged.inverted.emplace(fields[i], std::move(*inverted[i]));
      if (strings[i]) merged.string_filters.emplace(fields[i], std::move(*strings[i]));
      if (numerics[i]) merged.numeric_filters.emplace(fields[i], std::move(*numerics[i]));
      if (bools[i]) merged.bool_filters.emplace(fields[i], std::move(*bools[i]));
    }
    merge_ms = elapsed_ms(merge_start);
  };
  // The typo index and the prefix structures from the sources' frequencies and the merged
  // word forms.
  const auto vocabulary_of_sources = [&] {
    const common::SteadyTime typo_start = common::steady_now();
    std::vector<const index::InvertedMap*> inverted_of;
    for (const Placed& p : ps) inverted_of.push_back(&p.seg->inverted);
    return build_vocabulary(typo_terms_of_sources(inverted_of, searchable, n), typo_base,
                            typo_start, [&]() -> const SortedWordForms& { return *words; });
  };
  // The sort indexes need only the sources' own and the new numbering.
  std::vector<SortSource> sort_sources;
  for (const Placed& p : ps)
    sort_sources.push_back({&p.seg->sort_indexes, p.seg->doc_count(), p.base, p.map});
  index::SortIndexMap sort_indexes;
  std::uint64_t sort_ms = 0;
  tbb::parallel_invoke(
      [&] {
        const common::SteadyTime docstore_start = common::steady_now();
        docstore = merge_docstore(ps, schema, n);
        docstore_ms = elapsed_ms(docstore_start);
      },
      [&] { id_map = merge_id_maps(ps, n); },
      [&] {
        const common::SteadyTime sort_start = common::steady_now();
        sort_indexes = merge_sort_indexes(schema.fields, sort_sources, n);
        sort_ms = elapsed_ms(sort_start);
      },
      [&] {
        merge_start = common::steady_now();
        words = merge_word_forms(ps, schema, searchable, word_sources);
        if (!words) return;
        tbb::parallel_invoke(merge_postings_and_filters, [&] {
          if (keeps_all) vocabulary = vocabulary_of_sources();
        });
      });
  if (!docstore || !words) return std::nullopt;

  FinishInput in;
  in.fields = schema.fields;
  in.docstore = std::move(*docstore);
  in.merged = std::move(merged);
  in.doc_count = n;
  in.doc_offset = 0;
  in.searchable = &searchable;
  in.build_started = started;
  in.docstore_ms = docstore_ms;
  in.merge_ms = merge_ms;
  in.sorted_words = std::move(*words);
  in.id_map = std::move(id_map);
  in.typo_base = typo_base;
  in.vocabulary = std::move(vocabulary);
  in.sort_indexes = std::move(sort_indexes);
  in.sort_ms = sort_ms;
  return finish_segment_build(std::move(in));
}

bool same_fields(const schema::Schema& a, const schema::Schema& b) {
  return a.fields == b.fields && a.symbols_to_index == b.symbols_to_index &&
         a.token_separators == b.token_separators;
}

}  // namespace

std::optional<index::IndexSegment> merge_segments(const schema::Schema& schema,
                                                  std::span<const MergeSource> sources) {
  // A stemming dictionary may have changed since the stored documents were analysed: the
  // rebuild analyses every document with it as it is now.
  for (const schema::FieldDef& f : schema.fields) {
    if (f.stem_dictionary) return std::nullopt;
  }
  std::uint64_t docs = 0;
  for (const MergeSource& s : sources) docs += s.segment->doc_count();
  std::optional<index::IndexSegment> out;
  if (docs <= kInlineBuildDocs) {
    inline_arena().execute([&] { out = merge_in_arena(schema, sources); });
  } else {
    BuildPool pool(available_cpus());
    pool.run([&] { out = merge_in_arena(schema, sources); });
  }
  return out;
}

std::vector<schema::TypedDocument> kept_documents(std::span<const MergeSource> sources) {
  const std::vector<Placed> ps = place(sources);
  std::vector<std::pair<const Placed*, std::uint32_t>> refs;
  for (const Placed& p : ps) {
    p.for_each_kept([&](std::uint32_t d, std::uint32_t) { refs.emplace_back(&p, d); });
  }
  std::vector<schema::TypedDocument> out(refs.size());
  std::vector<std::uint8_t> present(refs.size(), 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, refs.size(), 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        auto doc = refs[i].first->seg->docs.get_document(refs[i].second);
                        if (!doc) continue;
                        out[i] = std::move(*doc);
                        present[i] = 1;
                      }
                    });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!present[i]) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

namespace {

// The one segment of rebuild_with_documents; `appended` gets base, dropped and added when
// the merge took the bundle's only segment and a segment of `added` alone, and `ready` gets
// `appended` before the merge.
index::IndexSegment rebuild(const schema::Schema& schema, const index::IndexBundle& bundle,
                            std::optional<std::string_view> leave_out,
                            std::vector<schema::TypedDocument> added,
                            index::AppendedSegment* appended, const AppendedReady& ready = {}) {
  // The ids to leave out of the bundle's segments.
  std::vector<std::string_view> ids;
  ids.reserve(added.size() + 1);
  for (const auto& d : added) ids.push_back(d.id);
  if (leave_out) ids.push_back(*leave_out);
  std::vector<Roaring> dropped(bundle.segments.size());
  std::uint64_t stored = 0;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const index::IndexSegment& seg = *bundle.segments[s];
    if (s < bundle.deleted.size()) dropped[s] = bundle.deleted[s];
    const index::IdMap& map = seg.id_map;
    for (const std::string_view id : ids) {
      // Every document of the id (equal ids sit together, ascending by document number).
      std::size_t lo = 0;
      std::size_t hi = map.ids.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (map.ids[mid] < id) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      for (; lo < map.ids.size() && map.ids[lo] == id; ++lo) dropped[s].add(map.doc_numbers[lo]);
    }
    stored += seg.doc_count();
  }
  std::vector<MergeSource> sources;
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    if (bundle.segments[s]->doc_count() == 0) continue;
    sources.push_back({bundle.segments[s].get(), &dropped[s]});
  }
  const bool mergeable =
      stored > 0 && bundle.schema != nullptr && same_fields(*bundle.schema, schema);
  if (!mergeable) {
    std::vector<schema::TypedDocument> all = kept_documents(sources);
    all.reserve(all.size() + added.size());
    for (auto& d : added) all.push_back(std::move(d));
    return build_segment(schema, std::move(all));
  }
  auto fresh = std::make_shared<const index::IndexSegment>(build_segment(schema, std::move(added)));
  // A large batch's build leaves its temporaries' pages free but resident; handed back before
  // the merge they do not add to its peak (1M catalogue, last 250 000: ~1 850 -> ~1 730 MB).
  if (is_large_batch(fresh->doc_count(), stored)) common::release_free_memory();
  if (appended != nullptr && bundle.segments.size() == 1) {
    appended->base = bundle.segments[0];
    appended->dropped = dropped[0];
    appended->added = fresh;
    if (ready) ready(*appended);
  }
  sources.push_back({fresh.get(), nullptr});
  std::optional<index::IndexSegment> merged = merge_segments(schema, sources);
  return merged ? std::move(*merged) : build_segment(schema, kept_documents(sources));
}

}  // namespace

index::IndexSegment rebuild_with_documents(const schema::Schema& schema,
                                           const index::IndexBundle& bundle,
                                           std::optional<std::string_view> leave_out,
                                           std::vector<schema::TypedDocument> added) {
  return rebuild(schema, bundle, leave_out, std::move(added), nullptr);
}

index::IndexBundle rebuild_bundle_with_documents(std::shared_ptr<const schema::Schema> schema,
                                                 const index::IndexBundle& bundle,
                                                 std::optional<std::string_view> leave_out,
                                                 std::vector<schema::TypedDocument> added,
                                                 const AppendedReady& ready) {
  index::AppendedSegment appended;
  index::IndexBundle out = index::IndexBundle::from_segment(
      rebuild(*schema, bundle, leave_out, std::move(added), &appended, ready), schema);
  if (appended.added) {
    out.appended = std::make_shared<const index::AppendedSegment>(std::move(appended));
  }
  return out;
}

bool is_large_batch(std::uint64_t added, std::uint64_t collection_docs) {
  return added >= 100000 && added * 8 >= collection_docs;
}

index::IndexBundle merge_bundle_segments(const index::IndexBundle& bundle) {
  return index::IndexBundle::from_segment(
      rebuild(*bundle.schema, bundle, std::nullopt, {}, nullptr), bundle.schema);
}

}  // namespace halvex::builder
