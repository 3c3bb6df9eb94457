// Hybrid ranking: weighted fusion of normalised scores (alpha) and reciprocal rank fusion.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <vector>

#include "schema/field_type.hpp"
#include "search/vector_search.hpp"

namespace halvex::search {

struct DocScore {
  std::uint32_t doc = 0;
  float score = 0;
};

// Higher is better on both sides: the value for cosine and ip, the negated value for l2.
float oriented_vector_value(float value, schema::VecDist dist);

// (1 - alpha) * t + alpha * v over min-max normalised lists; text pairs first, then vector-only.
std::vector<DocScore> fuse_scores(std::span<const DocScore> text, std::span<const VectorHit> vec,
                                  schema::VecDist dist, float alpha);

// 1 / (rank + 61) per list, summed; text ordered by score (stable), vector in result order.
std::vector<DocScore> rank_fusion(std::span<const DocScore> text, std::span<const VectorHit> vec);

// Turns the vector results into the segment's candidates and scores: pure vector search
// (no text query), `fuse_scores` with `alpha`, else `rank_fusion`. `scores` holds the text
// scores of `candidates` on entry; `distances` gets every result, `fusion` the fused scores.
void apply_vector_ranking(std::span<const VectorHit> hits, schema::VecDist dist,
                          std::optional<float> alpha, bool text_query, Roaring& candidates,
                          std::vector<float>& scores,
                          absl::flat_hash_map<std::uint32_t, float>& distances,
                          absl::flat_hash_map<std::uint32_t, float>& fusion);

// Hybrid ranking over several segments, in two passes: each segment first hands in its text
// scores and vector results (Collect), then ranks with the fused scores computed over all of
// them (Apply), so ranges and ranks span the bundle.
struct SegmentHybridInputs {
  std::vector<DocScore> text;  // candidate order (document numbers ascending)
  std::vector<VectorHit> vec;  // best first
};

struct HybridExchange {
  enum class Phase { Collect, Apply };
  Phase phase = Phase::Collect;
  std::size_t current = 0;  // the segment being searched
  std::vector<SegmentHybridInputs> inputs;
  std::vector<std::vector<DocScore>> fused;  // per segment, set before Apply
};

// Results from outside the segments (a realtime overlay scanned flat) that take part in the
// bundle's k nearest and a hybrid query's fusion: vector results best first, and the documents
// the text query matches with their own relevance (`text`, in their order); `fused` gets their
// fused scores.
struct HybridExtra {
  std::vector<VectorHit> hits;
  std::vector<DocScore> text;
  std::vector<DocScore> fused;
};

// Moves the text scores of `extra` onto the range of the segments' text scores (linearly, the
// best on the segments' best), so that a fusion over ranges or ranks places them among them.
void place_extra_text_scores(std::span<const SegmentHybridInputs> segments,
                             std::vector<DocScore>& extra);

// Keeps, in each segment's vector list, only the hits among the `k` best of all the lists
// together (by value in the metric's direction, NaN last, ties in list order).
void keep_bundle_best_vectors(std::span<SegmentHybridInputs> inputs, schema::VecDist dist,
                              std::uint64_t k);

// The fused scores of every segment's documents: alpha fusion over the ranges of all lists,
// or rank fusion over the ranks in the merged lists (text by score, stable in segment order;
// vector hits by value, best first). Vector hits past the `k` best of the bundle take no part.
std::vector<std::vector<DocScore>> fuse_across_segments(std::span<SegmentHybridInputs> inputs,
                                                        schema::VecDist dist,
                                                        std::optional<float> alpha,
                                                        std::uint64_t k);

// The text scores apply_vector_ranking fuses: candidates with a non-zero score.
std::vector<DocScore> text_scores_of(const Roaring& candidates, std::span<const float> scores);

// Apply pass of one segment: candidates become the fused documents with their scores;
// `distances` gets the segment's vector results, `fusion` the fused scores.
void apply_fused_ranking(std::span<const VectorHit> hits, std::span<const DocScore> fused,
                         Roaring& candidates, std::vector<float>& scores,
                         absl::flat_hash_map<std::uint32_t, float>& distances,
                         absl::flat_hash_map<std::uint32_t, float>& fusion);

}  // namespace halvex::search
