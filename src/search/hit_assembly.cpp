// Hit assembly.
#include "search/hit_assembly.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::search {

namespace {

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t text_match_of(float score) {
  const float product = score * 1000000.0f;
  return saturating_u64(static_cast<double>(product));
}

TextMatchInfo compute_text_match_info(const TermStatistics& stats, std::uint32_t doc,
                                      std::uint64_t text_match) {
  TextMatchInfo info;
  std::uint32_t tokens_matched = 0;
  float best = 0.0f;
  std::optional<float> best_weight;
  for (std::size_t f = 0; f < stats.num_fields; ++f) {
    float field_score = 0.0f;
    std::uint32_t counted = 0;
    for (std::size_t t = 0; t < stats.num_terms; ++t) {
      const std::size_t at = t * stats.num_fields + f;
      if (at >= stats.entries.size()) break;
      const TermScoreEntry& e = stats.entries[at];
      if (!e.posting) continue;
      const auto tf = term_frequency(e.posting, doc);
      if (!tf) continue;
      field_score +=
          bm25_term(e.idf, static_cast<float>(*tf), field_length(e.lengths, doc), e.average_length);
      ++counted;
    }
    if (counted > 0) {
      ++info.fields_matched;
      tokens_matched += counted;
    }
    const float weight = f < stats.entries.size() ? stats.entries[f].weight : 0.0f;
    const float weighted = field_score * weight;
    if (weighted > best) {
      best = weighted;
      best_weight = weight;
    }
  }
  info.tokens_matched = tokens_matched;
  info.num_tokens_dropped = stats.num_terms > tokens_matched
                                ? static_cast<std::uint32_t>(stats.num_terms - tokens_matched)
                                : 0;
  info.best_field_score = std::to_string(best_weight ? text_match_of(best) : 0);
  if (best_weight) {
    const double w = *best_weight;
    info.best_field_weight = !(w > 0)            ? 0
                             : w >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(w);
  }
  info.score = std::to_string(text_match);
  info.typo_prefix_score = 0;
  return info;
}

double haversine_km(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRad = 3.14159265358979323846 / 180.0;
  const double p1 = lat1 * kRad;
  const double p2 = lat2 * kRad;
  const double dlat = (lat2 - lat1) * kRad;
  const double dlng = (lng2 - lng1) * kRad;
  const double s1 = std::sin(dlat / 2);
  const double s2 = std::sin(dlng / 2);
  const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return 2 * 6371 * std::asin(std::sqrt(a));
}

std::optional<boost::json::object> hit_geo_distances(std::uint32_t doc,
                                                     std::span<const SortSpec> specs,
                                                     const index::IndexSegment& segment,
                                                     const schema::Schema& schema) {
  boost::json::object out;
  for (const SortSpec& spec : specs) {
    const SortSpec::Geo* geo = spec.as<SortSpec::Geo>();
    if (geo == nullptr || geo->field_id >= schema.fields.size()) continue;
    const auto it = segment.geo.find(geo->field_id);
    if (it == segment.geo.end()) continue;
    const auto& lats = it->second.lats();
    const auto& lngs = it->second.lngs();
    const double lat = doc < lats.size() ? lats[doc] : 0.0;
    const double lng = doc < lngs.size() ? lngs[doc] : 0.0;
    const double metres = haversine_km(geo->lat, geo->lng, lat, lng) * 1000.0;
    out[schema.fields[geo->field_id].name] = saturating_u64(metres);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<SearchHit> build_hit(const ScoredDoc& scored, const HitContext& ctx) {
  std::optional<schema::TypedDocument> doc = ctx.segment->docs.get_document(scored.doc);
  if (!doc) return std::nullopt;
  SearchHit hit;
  hit.doc = scored.doc;
  if (ctx.query_terms != nullptr && !ctx.query_terms->empty() && ctx.highlight_options != nullptr) {
    hit.highlights = highlight_document(*doc, *ctx.schema, *ctx.query_terms, ctx.highlight_fields,
                                        *ctx.highlight_options);
    if (!hit.highlights.empty()) hit.highlight = highlights_to_object(hit.highlights);
  }
  hit.text_match = text_match_of(scored.score);
  if (ctx.text_query && ctx.term_statistics != nullptr) {
    hit.text_match_info = compute_text_match_info(*ctx.term_statistics, scored.doc, hit.text_match);
  }
  hit.geo_distance_meters =
      hit_geo_distances(scored.doc, ctx.sort_specs, *ctx.segment, *ctx.schema);
  if (ctx.vector_distances != nullptr) {
    if (const auto it = ctx.vector_distances->find(scored.doc); it != ctx.vector_distances->end()) {
      hit.vector_distance = it->second;
    }
  }
  if (ctx.fusion_scores != nullptr) {
    if (const auto it = ctx.fusion_scores->find(scored.doc); it != ctx.fusion_scores->end()) {
      hit.hybrid_search_info = HybridSearchInfo{it->second};
    }
  }
  hit.document = doc->to_json(*ctx.schema);
  return hit;
}

std::vector<SearchHit> build_hits(std::span<const ScoredDoc> page, const HitContext& ctx) {
  std::vector<SearchHit> hits;
  hits.reserve(page.size());
  for (const ScoredDoc& s : page) {
    if (auto hit = build_hit(s, ctx)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace halvex::search
