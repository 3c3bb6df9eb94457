// Segment merge, postings: each field's inverted index over the sources under the new
// document numbers, already in its compacted form; a list is decoded only when it changes.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "builder/segment_merge_parts.hpp"

namespace halvex::builder::merge_parts {
namespace {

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

}  // namespace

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

}  // namespace halvex::builder::merge_parts
