// select_top_hits and its strategies.
#include "search/hit_compare_select.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

namespace halvex::search {
namespace {

// Picks the documents of one result page, in order and with their scores. Control enters at
// select_top_hits, which turns the page numbers into an end k and an offset, returns nothing for
// an empty window, and chooses a strategy from the sort clauses. A lone field, geo or decay clause
// has its own path, an empty clause list ranks by score or document number, and the rest goes
// through fetch_sort_keys and a HitComparator. The strategies order no more than the first k
// documents where they can, then cut off those before the offset.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

float score_of(std::span<const float> scores, std::uint32_t d) {
  return d < scores.size() ? scores[d] : 0.0f;
}

// Positions offset..end-1 of an ordered document list, with their scores.
std::vector<ScoredDoc> page_of(std::span<const std::uint32_t> ordered, std::uint64_t offset,
                               std::span<const float> scores) {
  std::vector<ScoredDoc> out;
  // Also protects the subtraction below, which would wrap for an offset past the end. With 25
  // documents and offset 20, positions 20 to 24 are returned.
  if (offset >= ordered.size()) return out;
  out.reserve(ordered.size() - offset);
  for (std::size_t i = offset; i < ordered.size(); ++i) {
    out.push_back({ordered[i], score_of(scores, ordered[i])});
  }
  return out;
}

// Bounded selection: value descending (NaN after every number), then document descending.
struct Valued {
  float value;
  std::uint32_t doc;
};
bool better(const Valued& x, const Valued& y) {
  const bool nx = std::isnan(x.value), ny = std::isnan(y.value);
  // Exactly one of the two is NaN here, and x wins only if that one is y.
  if (nx != ny) return ny;
  if (!nx && x.value != y.value) return x.value > y.value;
  return x.doc > y.doc;
}

class BoundedSelection {
 public:
  explicit BoundedSelection(std::uint64_t k) : k_(k) {}
  void offer(float value, std::uint32_t doc) {
    // With k_ at 0 the heap stays empty, and the front() read below would be invalid.
    if (k_ == 0) return;
    const Valued v{value, doc};
    if (heap_.size() < k_) {
      heap_.push_back(v);
      std::push_heap(heap_.begin(), heap_.end(), better);  // root: the worst kept entry
    } else if (better(v, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = v;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }
  // k_ can be as large as 2^64 - 1 after saturation, so the number of candidates caps the
  // allocation.
  void reserve(std::uint64_t n) { heap_.reserve(std::min(k_, n)); }
  std::vector<std::uint32_t> take_sorted() {
    // Sorting puts the best entry first and destroys the heap layout, so nothing may be offered
    // afterwards.
    std::sort(heap_.begin(), heap_.end(), better);
    std::vector<std::uint32_t> docs;
    docs.reserve(heap_.size());
    for (const Valued& v : heap_) docs.push_back(v.doc);
    return docs;
  }

 private:
  std::uint64_t k_;
  std::vector<Valued> heap_;
};

std::vector<ScoredDoc> single_field(const TopHitsRequest& r, const index::SortIndex& si,
                                    SortOrder order, std::uint64_t k, std::uint64_t offset) {
  const Roaring& cands = *r.candidates;
  const std::uint64_t n = cands.cardinality();
  const std::uint64_t big_n = si.order.size();
  // Chooses between scanning the index order and ranking the candidates. If candidates are spread
  // evenly, the scan passes about k * big_n / n entries to find k of them. For k = 10 and big_n =
  // 1,000,000, n = 5,000 means 2,000 steps and a walk, while n = 1,000 means 10,000 steps and a
  // rank select.
  const bool walk =
      sat_mul(k, big_n) / std::max<std::uint64_t>(n, 1) <= n || n <= k || n >= (3 * big_n) / 4;
  std::vector<std::uint32_t> picked;
  if (walk) {
    picked.reserve(std::min(k, n));
    auto visit = [&](std::uint32_t d) {
      if (cands.contains(d)) picked.push_back(d);
      return picked.size() < k;
    };
    if (order == SortOrder::Asc) {
      // The loop body is empty because visit does the work in the condition; it returns false once
      // k documents are picked.
      for (auto it = si.order.begin(); it != si.order.end() && visit(*it); ++it) {
      }
    } else {
      for (auto it = si.order.rbegin(); it != si.order.rend() && visit(*it); ++it) {
      }
    }
  } else {
    // Rank select. A document the index does not rank sorts after every ranked one.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked;
    ranked.reserve(n);
    for (const std::uint32_t d : cands) {
      ranked.emplace_back(d < si.rank.size() ? si.rank[d] : big_n + d, d);
    }
    auto first = [&](const auto& x, const auto& y) {
      return order == SortOrder::Asc ? x.first < y.first : x.first > y.first;
    };
    const auto kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, ranked.size()));
    // Moves the kk leading entries to the front in linear time, so only those need sorting. This
    // branch implies n > k, so kk equals k.
    std::nth_element(ranked.begin(), ranked.begin() + kk, ranked.end(), first);
    ranked.resize(kk);
    std::sort(ranked.begin(), ranked.end(), first);
    picked.reserve(kk);
    for (const auto& p : ranked) picked.push_back(p.second);
  }
  return page_of(picked, offset, r.scores);
}

std::vector<ScoredDoc> single_geo(const TopHitsRequest& r, const SortSpec::Geo& geo,
                                  const index::GeoIndex& gi, SortOrder order, std::uint64_t k,
                                  std::uint64_t offset) {
  const Roaring& cands = *r.candidates;
  if (order == SortOrder::Asc) {
    // The reads of picked[k - 1] below need k to be at least 1.
    if (k == 0) return {};
    // Nearest first by plain squared degrees, each document where the walk meets it first (a
    // geopoint[] document at its nearest point); candidates the tree does not hold at their
    // index point, (0, 0) when they have none. Equal distances newest first, as every other
    // order breaks ties (the walk meets them in tree order).
    struct Keyed {
      double key;
      std::uint32_t doc;
    };
    const auto first = [](const Keyed& a, const Keyed& b) {
      const bool na = std::isnan(a.key), nb = std::isnan(b.key);
      if (na != nb) return nb;
      if (!na && a.key != b.key) return a.key < b.key;
      return a.doc > b.doc;
    };
    std::vector<Keyed> picked;
    Roaring seen;
    auto walk = gi.nearest(geo.lat, geo.lng);
    while (const auto p = walk.next()) {
      // A document with several points can be met more than once. addChecked returns false for a
      // number already present, so only the first meeting, the nearest, counts.
      if (!cands.contains(p->doc) || !seen.addChecked(p->doc)) continue;
      const double key = geo_walk_distance(p->lat, p->lng, geo.lat, geo.lng);
      // Past k, only documents as near as the k-th can still take a place.
      if (picked.size() >= k && key > picked[static_cast<std::size_t>(k) - 1].key) break;
      // Keys equal to the k-th are still collected so that the final sort can settle the tie by
      // document number. With k = 2 and keys 1, 4, 4, 9, three entries are kept and the 9 ends the
      // walk.
      picked.push_back({key, p->doc});
    }
    const Roaring rest = cands - gi.tree_docs();
    if (!rest.isEmpty()) {
      // With fewer than k documents found, the infinite bound lets every remaining candidate in.
      const double bound = picked.size() >= k ? picked[static_cast<std::size_t>(k) - 1].key
                                              : std::numeric_limits<double>::infinity();
      const auto& lats = gi.lats();
      const auto& lngs = gi.lngs();
      for (const std::uint32_t d : rest) {
        const double lat = d < lats.size() ? lats[d] : 0.0;
        const double lng = d < lngs.size() ? lngs[d] : 0.0;
        const double key = geo_walk_distance(lat, lng, geo.lat, geo.lng);
        // The negated test admits ties and NaN keys as well; the sort below puts NaN last.
        if (!(key > bound)) picked.push_back({key, d});
      }
    }
    const auto kk = static_cast<std::size_t>(std::min<std::uint64_t>(k, picked.size()));
    std::partial_sort(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(kk),
                      picked.end(), first);
    std::vector<std::uint32_t> docs;
    docs.reserve(kk);
    for (std::size_t i = 0; i < kk; ++i) docs.push_back(picked[i].doc);
    return page_of(docs, offset, r.scores);
  }
  // Farthest first needs no walk: the whole candidate set is offered under the cosine-scaled
  // distance, not the plain squared degrees used when ascending.
  BoundedSelection sel(k);
  sel.reserve(cands.cardinality());
  const auto& lats = gi.lats();
  const auto& lngs = gi.lngs();
  for (const std::uint32_t d : cands) {
    const double lat = d < lats.size() ? lats[d] : 0.0;
    const double lng = d < lngs.size() ? lngs[d] : 0.0;
    sel.offer(static_cast<float>(geo_sort_distance(lat, lng, geo.lat, geo.lng)), d);
  }
  return page_of(sel.take_sorted(), offset, r.scores);
}

std::vector<ScoredDoc> single_decay(const TopHitsRequest& r, const SortSpec& spec, std::uint64_t k,
                                    std::uint64_t offset) {
  const DecayExpr& expr = spec.as<SortSpec::Decay>()->expr;
  const index::SortIndex* si = r.source.sort_index(expr.field_id);
  BoundedSelection sel(k);
  sel.reserve(r.candidates->cardinality());
  for (const std::uint32_t d : *r.candidates) {
    const double v = si != nullptr ? decay_sort_value(expr, d, si->column)
                                   : decay_sort_value(expr, d, r.source.columns);
    const auto f = static_cast<float>(v);
    // BoundedSelection keeps the largest values, so ascending order negates them: 0.2 and 0.7
    // become -0.2 and -0.7, and 0.2 wins. A NaN stays NaN under negation and still comes last.
    sel.offer(spec.order == SortOrder::Asc ? -f : f, d);
  }
  return page_of(sel.take_sorted(), offset, r.scores);
}

std::vector<ScoredDoc> default_order(const TopHitsRequest& r, std::uint64_t k,
                                     std::uint64_t offset) {
  const Roaring& cands = *r.candidates;
  if (r.scored) {
    BoundedSelection sel(k);
    sel.reserve(cands.cardinality());
    for (const std::uint32_t d : cands) sel.offer(score_of(r.scores, d), d);
    return page_of(sel.take_sorted(), offset, r.scores);
  }
  std::vector<ScoredDoc> out;
  const std::uint64_t n = cands.cardinality();
  const std::uint64_t end = std::min(n, k);
  for (std::uint64_t i = offset; i < end; ++i) {
    std::uint32_t d = 0;
    // select counts from the smallest number, so this reads the set backwards, newest first. With
    // n = 5, offset 2 and k = 4 it takes ranks 2 and 1, without visiting the documents before the
    // page.
    cands.select(static_cast<std::uint32_t>(n - 1 - i), &d);
    out.push_back({d, 0.0f});
  }
  return out;
}

std::vector<ScoredDoc> general(const TopHitsRequest& r, std::uint64_t k, std::uint64_t offset) {
  // The comparator keeps pointers into this table, so it must live until the last sort is done.
  const SortKeyTable keys = fetch_sort_keys(*r.candidates, r.specs, r.source, r.join);
  const HitComparator cmp(
      HitCompareContext{r.specs, r.scores, &r.source, &keys, r.vector_distances});
  // Sized to the full cardinality because toUint32Array writes every member into it.
  std::vector<std::uint32_t> docs(r.candidates->cardinality());
  r.candidates->toUint32Array(docs.data());
  if (k >= docs.size()) {
    std::sort(docs.begin(), docs.end(), cmp);
  } else {
    // Partitions the best k to the front so that the full comparison sort runs on those alone.
    std::nth_element(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(k), docs.end(), cmp);
    docs.resize(k);
    std::sort(docs.begin(), docs.end(), cmp);
  }
  return page_of(docs, offset, r.scores);
}

}  // namespace

std::uint64_t window_end(std::uint64_t page, std::uint64_t per_page) {
  return sat_mul(page, per_page);
}

std::uint64_t window_offset(std::uint64_t page, std::uint64_t per_page) {
  // Page 3 with 10 per page gives offset 20 and end 30.
  return sat_mul(page == 0 ? 0 : page - 1, per_page);
}

std::vector<ScoredDoc> select_top_hits(const TopHitsRequest& r) {
  const std::uint64_t k = window_end(r.page, r.per_page);
  const std::uint64_t offset = window_offset(r.page, r.per_page);
  // The last test catches page 0, where both bounds are 0, and page numbers so large that both
  // products saturate to the same value.
  if (r.candidates == nullptr || r.candidates->isEmpty() || r.per_page == 0 || offset >= k) {
    return {};
  }
  if (r.specs.size() == 1) {
    const SortSpec& spec = r.specs[0];
    if (const auto* f = spec.as<SortSpec::Field>()) {
      // Without an index for the field, control falls through to general, where the clause is
      // dropped and larger document numbers come first.
      if (const auto* si = r.source.sort_index(f->field_id)) {
        return single_field(r, *si, spec.order, k, offset);
      }
    } else if (const auto* g = spec.as<SortSpec::Geo>()) {
      if (const auto* gi = r.source.geo_index(g->field_id)) {
        return single_geo(r, *g, *gi, spec.order, k, offset);
      }
    } else if (spec.as<SortSpec::Decay>()) {
      return single_decay(r, spec, k, offset);
    }
  }
  if (r.specs.empty()) return default_order(r, k, offset);
  return general(r, k, offset);
}

}  // namespace halvex::search
