// fuse_scores and rank_fusion.
#include "search/hybrid_ranking.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvex::search {
namespace {

// A value x is normalised as (x - min) / range. Whoever fills a Range floors the width at 1e-9 so
// that the division stays defined.
struct Range {
  float min = 0;
  float range = 1e-9f;
};

template <class It, class Get>
Range range_of(It begin, It end, Get get) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (It i = begin; i != end; ++i) {
    const float v = get(*i);
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The bounds stay crossed only if the list is empty or all NaN. For equal values such as 3, 3
  // the width is 0 and gets the floor, so each of them normalises to 0.
  if (lo > hi) return {};
  const float r = hi - lo;
  return {lo, r > 1e-9f ? r : 1e-9f};
}

// Accumulates in first-seen order.
class Fused {
 public:
  void add(std::uint32_t doc, float value) {
    // The index stores positions, not pointers, so growth of out_ cannot invalidate it.
    // out_.size() is read before the push and is therefore the slot a new document will take.
    auto [it, fresh] = index_.try_emplace(doc, out_.size());
    if (fresh) {
      out_.push_back({doc, value});
    } else {
      out_[it->second].score += value;
    }
  }
  // Leaves index_ filled while out_ is moved away, so add must not follow.
  std::vector<DocScore> take() { return std::move(out_); }

 private:
  absl::flat_hash_map<std::uint32_t, std::size_t> index_;
  std::vector<DocScore> out_;
};

}  // namespace

float oriented_vector_value(float value, schema::VecDist dist) {
  return dist == schema::VecDist::L2 ? -value : value;
}

namespace {

// The ranges come from the caller so that several segments can share one scale. A document in both
// lists gets the sum, one in a single list only that side's share. With alpha 0.3, a text score of
// 5 in the range 1 to 9 gives 0.7 * 0.5 = 0.35; the best vector hit adds 0.3 for 0.65.
std::vector<DocScore> fuse_with_ranges(std::span<const DocScore> text,
                                       std::span<const VectorHit> vec, schema::VecDist dist,
                                       float alpha, const Range& t, const Range& v) {
  Fused fused;
  for (const DocScore& d : text) fused.add(d.doc, (1.0f - alpha) * ((d.score - t.min) / t.range));
  for (const VectorHit& h : vec) {
    fused.add(h.doc, alpha * ((oriented_vector_value(h.value, dist) - v.min) / v.range));
  }
  return fused.take();
}

// Text entries first (most relevant first, NaN last, ties keep their order).
bool text_before(const DocScore& a, const DocScore& b) {
  // NaN compares false with everything, which would break the strict weak ordering stable_sort
  // requires, so NaN entries are separated before scores are compared.
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  return !an && a.score > b.score;
}

// r counts from 0: first place gives 1/61, second 1/62, and a document leading both lists gets
// 2/61, about 0.0328.
float rank_value(std::size_t r) { return 1.0f / (static_cast<float>(r + 60) + 1.0f); }

}  // namespace

std::vector<DocScore> fuse_scores(std::span<const DocScore> text, std::span<const VectorHit> vec,
                                  schema::VecDist dist, float alpha) {
  const Range t = range_of(text.begin(), text.end(), [](const DocScore& d) { return d.score; });
  const Range v = range_of(vec.begin(), vec.end(), [&](const VectorHit& h) {
    return oriented_vector_value(h.value, dist);
  });
  return fuse_with_ranges(text, vec, dist, alpha, t, v);
}

std::vector<DocScore> rank_fusion(std::span<const DocScore> text, std::span<const VectorHit> vec) {
  std::vector<DocScore> ordered(text.begin(), text.end());
  std::stable_sort(ordered.begin(), ordered.end(), text_before);
  Fused fused;
  for (std::size_t r = 0; r < ordered.size(); ++r) fused.add(ordered[r].doc, rank_value(r));
  for (std::size_t r = 0; r < vec.size(); ++r) fused.add(vec[r].doc, rank_value(r));
  return fused.take();
}

void apply_vector_ranking(std::span<const VectorHit> hits, schema::VecDist dist,
                          std::optional<float> alpha, bool text_query, Roaring& candidates,
                          std::vector<float>& scores,
                          absl::flat_hash_map<std::uint32_t, float>& distances,
                          absl::flat_hash_map<std::uint32_t, float>& fusion) {
  distances.reserve(std::max<std::size_t>(hits.size(), 448));
  // emplace keeps an existing entry, so a document listed twice retains its first distance.
  for (const VectorHit& h : hits) distances.emplace(h.doc, h.value);
  // The text scores must be copied out before the loop below zeroes them; afterwards
  // text_scores_of would find nothing.
  const std::vector<DocScore> text =
      text_query ? text_scores_of(candidates, scores) : std::vector<DocScore>{};
  // Clears through the old candidates, so it has to run before they are replaced. Otherwise a
  // document that drops out would keep its text score.
  for (std::uint32_t doc : candidates) {
    if (doc < scores.size()) scores[doc] = 0;
  }
  candidates = Roaring();
  if (!text_query) {
    for (const VectorHit& h : hits) {
      candidates.add(h.doc);
      // scores must already cover every document number in hits.
      scores[h.doc] = oriented_vector_value(h.value, dist);
    }
    return;
  }
  // The new candidates are the union of scored text matches and vector hits. A text match with
  // score 0 stays only if it is also a vector hit.
  const std::vector<DocScore> fused =
      alpha ? fuse_scores(text, hits, dist, *alpha) : rank_fusion(text, hits);
  fusion.reserve(fused.size());
  for (const DocScore& d : fused) {
    candidates.add(d.doc);
    scores[d.doc] = d.score;
    fusion.emplace(d.doc, d.score);
  }
}

std::vector<DocScore> text_scores_of(const Roaring& candidates, std::span<const float> scores) {
  std::vector<DocScore> text;
  for (std::uint32_t doc : candidates) {
    // NaN differs from 0 and passes, which is why the fusion code handles it.
    if (doc < scores.size() && scores[doc] != 0) text.push_back({doc, scores[doc]});
  }
  return text;
}

namespace {

// A position in one segment's list.
struct ListRef {
  std::size_t seg;
  std::size_t pos;
};

// Every segment's vector hits, best first by value in the metric's direction, NaN last; ties
// keep segment and list order.
std::vector<ListRef> ordered_vector_refs(std::span<const SegmentHybridInputs> inputs,
                                           schema::VecDist dist) {
  std::vector<ListRef> order;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    for (std::size_t i = 0; i < inputs[s].vec.size(); ++i) order.push_back({s, i});
  }
  // The references were pushed in segment and list order, so a stable sort settles ties that way.
  // For L2, distances 0.2 and 0.5 compare as -0.2 and -0.5, which puts 0.2 first.
  std::stable_sort(order.begin(), order.end(), [&](const ListRef& a, const ListRef& b) {
    const VectorHit& x = inputs[a.seg].vec[a.pos];
    const VectorHit& y = inputs[b.seg].vec[b.pos];
    const bool xn = std::isnan(x.value), yn = std::isnan(y.value);
    if (xn != yn) return yn;
    if (xn) return false;
    return oriented_vector_value(x.value, dist) > oriented_vector_value(y.value, dist);
  });
  return order;
}

}  // namespace

void keep_bundle_best_vectors(std::span<SegmentHybridInputs> inputs, schema::VecDist dist,
                              std::uint64_t k) {
  std::size_t total = 0;
  for (const SegmentHybridInputs& in : inputs) total += in.vec.size();
  // Past this point there are more than k references, which keeps the loop over order[i] in
  // bounds. A k of 0 empties every list.
  if (total <= k) return;
  const std::vector<ListRef> order = ordered_vector_refs(inputs, dist);
  std::vector<std::vector<bool>> keep(inputs.size());
  for (std::size_t s = 0; s < inputs.size(); ++s) keep[s].assign(inputs[s].vec.size(), false);
  for (std::size_t i = 0; i < k; ++i) keep[order[i].seg][order[i].pos] = true;
  // Rebuilding from flags rather than from the merged order leaves the surviving hits in their own
  // list's order.
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    std::vector<VectorHit> kept;
    for (std::size_t i = 0; i < inputs[s].vec.size(); ++i) {
      if (keep[s][i]) kept.push_back(inputs[s].vec[i]);
    }
    inputs[s].vec = std::move(kept);
  }
}

std::vector<std::vector<DocScore>> fuse_across_segments(std::span<SegmentHybridInputs> inputs,
                                                        schema::VecDist dist,
                                                        std::optional<float> alpha,
                                                        std::uint64_t k) {
  // The bundle's k best vector results; the others are dropped from their segment's list.
  keep_bundle_best_vectors(inputs, dist, k);
  // Has to follow the trimming: the references are positions in the lists just shortened.
  const std::vector<ListRef> vec_order = ordered_vector_refs(inputs, dist);

  std::vector<std::vector<DocScore>> out(inputs.size());
  if (alpha) {
    // One range spans all segments, so their scores stay comparable. With text scores 2 to 4 in
    // one segment and 6 to 10 in another, the shared range is 2 to 10 and the first segment's best
    // normalises to 0.25, not 1. The zero widths are placeholders until finish sets them.
    Range t{std::numeric_limits<float>::infinity(), 0},
        v{std::numeric_limits<float>::infinity(), 0};
    float t_hi = -std::numeric_limits<float>::infinity(), v_hi = t_hi;
    for (const SegmentHybridInputs& in : inputs) {
      for (const DocScore& d : in.text) {
        if (std::isnan(d.score)) continue;
        t.min = std::min(t.min, d.score);
        t_hi = std::max(t_hi, d.score);
      }
      for (const VectorHit& h : in.vec) {
        const float x = oriented_vector_value(h.value, dist);
        if (std::isnan(x)) continue;
        v.min = std::min(v.min, x);
        v_hi = std::max(v_hi, x);
      }
    }
    // Applies the rules of range_of: the default Range if no usable value was seen, else the
    // floored width.
    const auto finish = [](Range& r, float hi) {
      if (r.min > hi) {
        r = Range{};
        return;
      }
      const float span = hi - r.min;
      r.range = span > 1e-9f ? span : 1e-9f;
    };
    finish(t, t_hi);
    finish(v, v_hi);
    for (std::size_t s = 0; s < inputs.size(); ++s) {
      out[s] = fuse_with_ranges(inputs[s].text, inputs[s].vec, dist, *alpha, t, v);
    }
    return out;
  }

  std::vector<ListRef> text_order;
  for (std::size_t s = 0; s < inputs.size(); ++s) {
    for (std::size_t i = 0; i < inputs[s].text.size(); ++i) text_order.push_back({s, i});
  }
  std::stable_sort(text_order.begin(), text_order.end(), [&](const ListRef& a, const ListRef& b) {
    return text_before(inputs[a.seg].text[a.pos], inputs[b.seg].text[b.pos]);
  });
  std::vector<Fused> fused(inputs.size());
  // r is the rank in the whole bundle, but the value goes to the entry's own segment, so equal
  // document numbers in two segments are not added together. Running text before vectors puts text
  // documents first in each result.
  for (std::size_t r = 0; r < text_order.size(); ++r) {
    const ListRef& e = text_order[r];
    fused[e.seg].add(inputs[e.seg].text[e.pos].doc, rank_value(r));
  }
  for (std::size_t r = 0; r < vec_order.size(); ++r) {
    const ListRef& e = vec_order[r];
    fused[e.seg].add(inputs[e.seg].vec[e.pos].doc, rank_value(r));
  }
  for (std::size_t s = 0; s < inputs.size(); ++s) out[s] = fused[s].take();
  return out;
}

void place_extra_text_scores(std::span<const SegmentHybridInputs> segments,
                             std::vector<DocScore>& extra) {
  // Infinite and NaN scores neither shape the ranges nor get moved.
  const auto finite = [](const DocScore& d) { return std::isfinite(d.score); };
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (const SegmentHybridInputs& in : segments) {
    for (const DocScore& d : in.text) {
      if (!finite(d)) continue;
      lo = std::min(lo, d.score);
      hi = std::max(hi, d.score);
    }
  }
  if (lo > hi) return;  // no segment text scores: the extra ones stand alone
  float elo = std::numeric_limits<float>::infinity(), ehi = -elo;
  for (const DocScore& d : extra) {
    if (!finite(d)) continue;
    elo = std::min(elo, d.score);
    ehi = std::max(ehi, d.score);
  }
  for (DocScore& d : extra) {
    if (!finite(d)) continue;
    // With segment scores 2 to 10 and extra scores 1 to 3, an extra 2 lands on 2 + 8 * 0.5 = 6 and
    // 3 on 10. If the extra scores are all equal there is no width to divide by, and they take the
    // segments' best.
    d.score = ehi > elo ? lo + (hi - lo) * ((d.score - elo) / (ehi - elo)) : hi;
  }
}

void apply_fused_ranking(std::span<const VectorHit> hits, std::span<const DocScore> fused,
                         Roaring& candidates, std::vector<float>& scores,
                         absl::flat_hash_map<std::uint32_t, float>& distances,
                         absl::flat_hash_map<std::uint32_t, float>& fusion) {
  distances.reserve(std::max<std::size_t>(hits.size(), 448));
  for (const VectorHit& h : hits) distances.emplace(h.doc, h.value);
  // The text scores can go at once here, since fused already contains their share.
  for (std::uint32_t doc : candidates) {
    if (doc < scores.size()) scores[doc] = 0;
  }
  candidates = Roaring();
  fusion.reserve(fused.size());
  for (const DocScore& d : fused) {
    // Skipping the document entirely keeps candidates, scores and fusion in step; distances may
    // still list it.
    if (d.doc >= scores.size()) continue;
    candidates.add(d.doc);
    scores[d.doc] = d.score;
    fusion.emplace(d.doc, d.score);
  }
}

}  // namespace halvex::search
