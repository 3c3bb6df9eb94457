// fuse_scores and rank_fusion.
#include "search/hybrid_ranking.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvex::search {
namespace {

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
  if (lo > hi) return {};
  const float r = hi - lo;
  return {lo, r > 1e-9f ? r : 1e-9f};
}

// Accumulates in first-seen order.
class Fused {
 public:
  void add(std::uint32_t doc, float value) {
    auto [it, fresh] = index_.try_emplace(doc, out_.size());
    if (fresh) {
      out_.push_back({doc, value});
    } else {
      out_[it->second].score += value;
    }
  }
  std::vector<DocScore> take() { return std::move(out_); }

 private:
  absl::flat_hash_map<std::uint32_t, std::size_t> index_;
  std::vector<DocScore> out_;
};

}  // namespace

float oriented_vector_value(float value, schema::VecDist dist) {
  return dist == schema::VecDist::L2 ? -value : value;
}

std::vector<DocScore> fuse_scores(std::span<const DocScore> text, std::span<const VectorHit> vec,
                                  schema::VecDist dist, float alpha) {
  const Range t = range_of(text.begin(), text.end(), [](const DocScore& d) { return d.score; });
  const Range v = range_of(vec.begin(), vec.end(), [&](const VectorHit& h) {
    return oriented_vector_value(h.value, dist);
  });
  Fused fused;
  for (const DocScore& d : text) fused.add(d.doc, (1.0f - alpha) * ((d.score - t.min) / t.range));
  for (const VectorHit& h : vec) {
    fused.add(h.doc, alpha * ((oriented_vector_value(h.value, dist) - v.min) / v.range));
  }
  return fused.take();
}

std::vector<DocScore> rank_fusion(std::span<const DocScore> text, std::span<const VectorHit> vec) {
  std::vector<DocScore> ordered(text.begin(), text.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const DocScore& a, const DocScore& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    return !an && a.score > b.score;
  });
  Fused fused;
  for (std::size_t r = 0; r < ordered.size(); ++r) {
    fused.add(ordered[r].doc, 1.0f / (static_cast<float>(r + 60) + 1.0f));
  }
  for (std::size_t r = 0; r < vec.size(); ++r) {
    fused.add(vec[r].doc, 1.0f / (static_cast<float>(r + 60) + 1.0f));
  }
  return fused.take();
}

void apply_vector_ranking(std::span<const VectorHit> hits, schema::VecDist dist,
                          std::optional<float> alpha, bool text_query, Roaring& candidates,
                          std::vector<float>& scores,
                          absl::flat_hash_map<std::uint32_t, float>& distances,
                          absl::flat_hash_map<std::uint32_t, float>& fusion) {
  distances.reserve(std::max<std::size_t>(hits.size(), 448));
  for (const VectorHit& h : hits) distances.emplace(h.doc, h.value);
  std::vector<DocScore> text;
  if (text_query) {
    for (std::uint32_t doc : candidates) {
      if (doc < scores.size() && scores[doc] != 0) text.push_back({doc, scores[doc]});
    }
  }
  for (std::uint32_t doc : candidates) {
    if (doc < scores.size()) scores[doc] = 0;
  }
  candidates = Roaring();
  if (!text_query) {
    for (const VectorHit& h : hits) {
      candidates.add(h.doc);
      scores[h.doc] = oriented_vector_value(h.value, dist);
    }
    return;
  }
  const std::vector<DocScore> fused =
      alpha ? fuse_scores(text, hits, dist, *alpha) : rank_fusion(text, hits);
  fusion.reserve(fused.size());
  for (const DocScore& d : fused) {
    candidates.add(d.doc);
    scores[d.doc] = d.score;
    fusion.emplace(d.doc, d.score);
  }
}

}  // namespace halvex::search
