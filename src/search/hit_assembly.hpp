// Hit assembly: a (document, score) pair of the page -> SearchHit with its document,
// text_match, text_match_info, highlights, geo distances and vector values.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search/hit_compare.hpp"
#include "search/scoring.hpp"
#include "search/search_response.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

using FusionScoreMap = absl::flat_hash_map<std::uint32_t, float>;

// Shared by every hit of one search of one segment; all pointers outlive the hits' build.
// The highlight bytes of one search's hits, counted across its calls of build_hits.
struct HighlightTally {
  std::uint64_t bytes = 0;
  bool first_built = false;
};

struct HitContext {
  const index::IndexSegment* segment = nullptr;
  const schema::Schema* schema = nullptr;
  const QueryTermSet* query_terms = nullptr;  // empty or null: no highlights
  std::span<const std::uint16_t> highlight_fields;
  const HighlightOptions* highlight_options = nullptr;
  bool text_query = false;
  const TermStatistics* term_statistics = nullptr;
  std::span<const SortSpec> sort_specs;
  // The page comes from a lone ascending geo clause's nearest-first walk: distances are shown
  // from the point the walk met (a geopoint[] value's nearest).
  bool nearest_geo_point = false;
  const VectorDistanceMap* vector_distances = nullptr;  // may be null
  const FusionScoreMap* fusion_scores = nullptr;        // may be null
  // The request's deadline: past it no more hits are built (the search fails after them).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The answer's budget (may be null): the highlights of the search's hits but its first
  // (counted in `highlighted`, shared by the calls of one search) stay within what it has
  // left; past it no more hits are built and the budget is spent, so the search answers
  // answer_too_large().
  AnswerBudget* budget = nullptr;
  HighlightTally* highlighted = nullptr;
};

// score x 1,000,000 in f32, truncated; negative or NaN -> 0, 2^64 or more -> the largest.
std::uint64_t text_match_of(float score);

TextMatchInfo compute_text_match_info(const TermStatistics& stats, std::uint32_t doc,
                                      std::uint64_t text_match);

// Field name -> metres from the reference point of every geo clause with a GeoIndex;
// nullopt when there is none.
std::optional<boost::json::object> hit_geo_distances(std::uint32_t doc,
                                                     std::span<const SortSpec> specs,
                                                     const index::IndexSegment& segment,
                                                     const schema::Schema& schema,
                                                     bool nearest_point = false);

// Great-circle distance in kilometres (Earth radius 6371 km) between two points in degrees.
double haversine_km(double lat1, double lng1, double lat2, double lng2);

// nullopt when the document store cannot return the document.
std::optional<SearchHit> build_hit(const ScoredDoc& scored, const HitContext& ctx);
std::vector<SearchHit> build_hits(std::span<const ScoredDoc> page, const HitContext& ctx);

}  // namespace halvex::search
