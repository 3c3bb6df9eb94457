// Hit assembly.
#include "search/hit_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/answer_budget.hpp"
#include "search/posting_cursor.hpp"
#include "search/query_deadline.hpp"

namespace halvex::search {

namespace {

// Truncates toward zero and clamps at both ends, because casting a double outside the target range
// is undefined behaviour. 1234.9 gives 1234.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  // The bound is 2^64 itself: the largest 64-bit integer has no exact double, so the comparison
  // must be "at or above" this value.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Whether the posting holds `doc` (without ranking it).
bool holds(const index::PostingRef& posting, std::uint32_t doc) {
  // A posting is either a bitmap or a short list; the binary search depends on that list being
  // ascending.
  if (const index::TermPostings* b = posting.bitmap()) return b->docs.contains(doc);
  const auto docs = posting.short_docs();
  return std::binary_search(docs.begin(), docs.end(), doc);
}

// The term frequencies of a page's documents, read with one forward cursor per entry: a
// lookup per hit would rank its document from the start of each bitmap.
class PageFrequencies {
 public:
  // Keeps a reference to `stats`, which must outlive this object. The page arrives in ranking
  // order, so its documents are sorted for the forward cursors and made unique to give each one
  // column.
  PageFrequencies(std::span<const ScoredDoc> page, const TermStatistics& stats) : stats_(stats) {
    for (const ScoredDoc& s : page) docs_.push_back(s.doc);
    std::sort(docs_.begin(), docs_.end());
    docs_.erase(std::unique(docs_.begin(), docs_.end()), docs_.end());
    // One row per entry, one column per document. With 3 documents, entry 2 and the document at
    // position 1 use cell 2 * 3 + 1 = 7. Rows of entries without a posting stay 0.
    tfs_.assign(stats.entries.size() * docs_.size(), 0);
    for (std::size_t i = 0; i < stats.entries.size(); ++i) {
      if (!stats.entries[i].posting) continue;
      PostingCursor(stats.entries[i].posting).tf_many(docs_, tfs_.data() + i * docs_.size());
    }
  }

  // term_frequency() of entry `at` and `doc`, one of the page's.
  std::optional<std::uint16_t> at(std::size_t at, std::uint32_t doc) const {
    // The entry must have a posting; text_match_info checks that before it asks. A document
    // outside the page is looked up directly instead.
    const auto pos =
        static_cast<std::size_t>(std::lower_bound(docs_.begin(), docs_.end(), doc) - docs_.begin());
    if (pos >= docs_.size() || docs_[pos] != doc) {
      return term_frequency(stats_.entries[at].posting, doc);
    }
    if (const std::uint16_t tf = tfs_[at * docs_.size() + pos]; tf != 0) return tf;
    // 0 is an absent document or a stored 0; only the latter is a frequency.
    if (!holds(stats_.entries[at].posting, doc)) return std::nullopt;
    return term_frequency(stats_.entries[at].posting, doc);
  }

 private:
  // Needed after construction too, for the fallback lookups in at().
  const TermStatistics& stats_;
  std::vector<std::uint32_t> docs_;  // ascending
  std::vector<std::uint16_t> tfs_;   // entry x document
};

template <class TfOf>
TextMatchInfo text_match_info(const TermStatistics& stats, std::uint32_t doc,
                              std::uint64_t text_match, TfOf&& tf_of) {
  // For each field, sums the BM25 scores of the terms found there, then keeps the field with the
  // highest weighted sum. `tf_of` supplies the frequency of an entry, so single hits and whole
  // pages share the same arithmetic.
  TextMatchInfo info;
  std::uint32_t tokens_matched = 0;
  float best = 0.0f;
  std::optional<float> best_weight;
  for (std::size_t f = 0; f < stats.num_fields; ++f) {
    float field_score = 0.0f;
    std::uint32_t counted = 0;
    for (std::size_t t = 0; t < stats.num_terms; ++t) {
      // Entries are laid out term by term, with one slot per field: with 3 fields, term 2 in field
      // 1 is entry 2 * 3 + 1 = 7.
      const std::size_t at = t * stats.num_fields + f;
      // Later terms have still larger positions, so the rest of this field can be left out.
      if (at >= stats.entries.size()) break;
      const TermScoreEntry& e = stats.entries[at];
      if (!e.posting) continue;
      const std::optional<std::uint16_t> tf = tf_of(at);
      // No frequency means the document lacks the term. A stored frequency of 0 is present and is
      // counted below.
      if (!tf) continue;
      field_score +=
          bm25_term(e.idf, static_cast<float>(*tf), field_length(e.lengths, doc), e.average_length);
      ++counted;
    }
    if (counted > 0) {
      ++info.fields_matched;
      // Adds up over fields: a term found in two fields counts twice.
      tokens_matched += counted;
    }
    // Read from the first term's row, where entry f belongs to field f.
    const float weight = f < stats.entries.size() ? stats.entries[f].weight : 0.0f;
    const float weighted = field_score * weight;
    // Strictly greater, so a tie keeps the earlier field, and a document whose weighted sums are
    // all 0 has no best field and reports "0" and no weight taken from one.
    if (weighted > best) {
      best = weighted;
      best_weight = weight;
    }
  }
  info.tokens_matched = tokens_matched;
  // With 2 terms both found in 2 fields, tokens_matched is 4; the comparison keeps the unsigned
  // subtraction from wrapping.
  info.num_tokens_dropped = stats.num_terms > tokens_matched
                                ? static_cast<std::uint32_t>(stats.num_terms - tokens_matched)
                                : 0;
  info.best_field_score = std::to_string(best_weight ? text_match_of(best) : 0);
  if (best_weight) {
    const double w = *best_weight;
    // Clamped like saturating_u64, here to 32 bits: a weight of 2.7 becomes 2, and NaN becomes 0.
    info.best_field_weight = !(w > 0)            ? 0
                             : w >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                 : static_cast<std::uint32_t>(w);
  }
  info.score = std::to_string(text_match);
  info.typo_prefix_score = 0;
  return info;
}

// `owner`, when not null, owns ctx.segment: the hit keeps it and reads its document in place.
std::optional<SearchHit> build_hit_with(const ScoredDoc& scored, const HitContext& ctx,
                                        const PageFrequencies* frequencies,
                                        const std::shared_ptr<const index::IndexSegment>& owner);

}  // namespace

std::uint64_t text_match_of(float score) {
  // The product is rounded to float before it is widened. Multiplying in double would alter the
  // low digits of scores. 1.5 gives 1500000.
  const float product = score * 1000000.0f;
  return saturating_u64(static_cast<double>(product));
}

TextMatchInfo compute_text_match_info(const TermStatistics& stats, std::uint32_t doc,
                                      std::uint64_t text_match) {
  // Looks each frequency up separately, which suits a single hit; build_hits goes through
  // PageFrequencies for larger pages.
  return text_match_info(stats, doc, text_match, [&](std::size_t at) {
    return term_frequency(stats.entries[at].posting, doc);
  });
}

// Great-circle distance on a sphere of radius 6371 km, with arguments in degrees. One degree of
// latitude on the same meridian gives about 111.2 km.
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
                                                     const schema::Schema& schema,
                                                     bool nearest_point) {
  boost::json::object out;
  for (const SortSpec& spec : specs) {
    const SortSpec::Geo* geo = spec.as<SortSpec::Geo>();
    // Sort keys that are not geo, or whose field is outside the schema, add nothing. Two geo keys
    // on one field share a member, and the later distance stays.
    if (geo == nullptr || geo->field_id >= schema.fields.size()) continue;
    // (0, 0) for a document without a point; without a geo index the segment holds none.
    const auto it = segment.geo.find(geo->field_id);
    const bool indexed = it != segment.geo.end();
    double lat = 0, lng = 0;
    if (indexed && nearest_point) {
      std::tie(lat, lng) =
          geo_walk_point(it->second, segment.docs.column(geo->field_id), doc, geo->lat, geo->lng);
    } else if (indexed) {
      const auto& lats = it->second.lats();
      const auto& lngs = it->second.lngs();
      // A document beyond the end of the arrays keeps the (0, 0) point.
      lat = doc < lats.size() ? lats[doc] : 0.0;
      lng = doc < lngs.size() ? lngs[doc] : 0.0;
    }
    const double metres = haversine_km(geo->lat, geo->lng, lat, lng) * 1000.0;
    // Whole metres, fraction dropped.
    out[schema.fields[geo->field_id].name] = saturating_u64(metres);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<SearchHit> build_hit(const ScoredDoc& scored, const HitContext& ctx) {
  // lock() gives null when no shared_ptr owns the segment. build_hit_with then copies the document
  // instead of reading it in place.
  return build_hit_with(scored, ctx, nullptr, ctx.segment->weak_from_this().lock());
}

namespace {

std::optional<SearchHit> build_hit_with(const ScoredDoc& scored, const HitContext& ctx,
                                        const PageFrequencies* frequencies,
                                        const std::shared_ptr<const index::IndexSegment>& owner) {
  const index::DocStore& store = ctx.segment->docs;
  // Filled only when there is no owner; from here on, whether `doc` is set decides between the
  // copied and the in-place path.
  std::optional<schema::TypedDocument> doc;
  if (owner) {
    // Nothing is fetched on this path, so the range check takes the place of get_document's
    // failure and must precede the reads from the store.
    if (scored.doc >= store.doc_count) return std::nullopt;
  } else {
    doc = store.get_document(scored.doc);
    if (!doc) return std::nullopt;
  }
  SearchHit hit;
  hit.doc = scored.doc;
  if (ctx.query_terms != nullptr && !ctx.query_terms->empty() && ctx.highlight_options != nullptr) {
    hit.highlights = doc ? highlight_document(*doc, *ctx.schema, *ctx.query_terms,
                                              ctx.highlight_fields, *ctx.highlight_options)
                         : highlight_stored(store, scored.doc, *ctx.schema, *ctx.query_terms,
                                            ctx.highlight_fields, *ctx.highlight_options);
    hit.follow_highlights();
  }
  // Computed before the match info, which repeats the same number as its score.
  hit.text_match = text_match_of(scored.score);
  if (ctx.text_query && ctx.term_statistics != nullptr) {
    hit.text_match_info =
        frequencies != nullptr
            ? text_match_info(*ctx.term_statistics, scored.doc, hit.text_match,
                              [&](std::size_t at) { return frequencies->at(at, scored.doc); })
            : compute_text_match_info(*ctx.term_statistics, scored.doc, hit.text_match);
  }
  hit.geo_distance_meters = hit_geo_distances(scored.doc, ctx.sort_specs, *ctx.segment, *ctx.schema,
                                              ctx.nearest_geo_point);
  if (ctx.vector_distances != nullptr) {
    // A document missing from the map leaves the distance unset rather than 0.
    if (const auto it = ctx.vector_distances->find(scored.doc); it != ctx.vector_distances->end()) {
      hit.vector_distance = it->second;
    }
  }
  if (ctx.fusion_scores != nullptr) {
    if (const auto it = ctx.fusion_scores->find(scored.doc); it != ctx.fusion_scores->end()) {
      hit.hybrid_search_info = HybridSearchInfo{it->second};
    }
  }
  if (doc) {
    // Must come after highlighting, since it moves the document away.
    hit.set_stored_document(std::move(*doc), *ctx.schema);
  } else {
    // Hands the hit a share of the segment, so the document it refers to stays readable after the
    // search lets go.
    hit.set_stored_segment(owner, scored.doc, *ctx.schema);
  }
  return hit;
}

}  // namespace

namespace {

// The text a hit's highlights add to the answer, about.
std::uint64_t highlight_bytes(const SearchHit& hit) {
  // An estimate for the answer budget: string sizes plus fixed allowances, covering the highlights
  // but not the document.
  std::uint64_t n = 0;
  const auto strings = [&](const std::optional<std::vector<std::string>>& list) {
    if (!list) return;
    for (const auto& s : *list) n += s.size() + 3;
  };
  for (const HitHighlight& h : hit.highlights) {
    n += h.field.size() + 40 + estimated_json_bytes(h.matched_tokens);
    if (h.snippet) n += h.snippet->size();
    if (h.value) n += h.value->size();
    strings(h.snippets);
    strings(h.values);
    if (h.indices) n += 4 * h.indices->size();
  }
  return n;
}

}  // namespace

// Returns hits in page order, possibly fewer than the page has: missing documents are skipped, and
// a passed deadline or an exhausted budget ends the loop with what was built so far.
std::vector<SearchHit> build_hits(std::span<const ScoredDoc> page, const HitContext& ctx) {
  std::optional<PageFrequencies> frequencies;
  // With one hit there is no cursor work to share, so it uses direct lookups.
  if (ctx.text_query && ctx.term_statistics != nullptr && page.size() > 1) {
    frequencies.emplace(page, *ctx.term_statistics);
  }
  const std::shared_ptr<const index::IndexSegment> owner = ctx.segment->weak_from_this().lock();
  std::vector<SearchHit> hits;
  hits.reserve(page.size());
  // One clock read per 8 hits: a hit reads its document and highlights its fields.
  PhaseDeadline deadline(SearchPhase::Answer, ctx.deadline, 8);
  HighlightTally own_tally;
  // A caller's tally carries the byte count on from one call to the next; otherwise it covers this
  // page alone.
  HighlightTally& tally = ctx.highlighted != nullptr ? *ctx.highlighted : own_tally;
  for (const ScoredDoc& s : page) {
    if (deadline.passed()) break;
    if (auto hit = build_hit_with(s, ctx, frequencies ? &*frequencies : nullptr, owner)) {
      // exchange returns the old flag, so the hit that first sets it is not charged and cannot be
      // refused here. If hits of 300, 500 and 400 bytes start a new tally, it reads 0, 500, then
      // 900.
      if (ctx.budget != nullptr && std::exchange(tally.first_built, true)) {
        tally.bytes += highlight_bytes(*hit);
        if (!ctx.budget->fits(tally.bytes)) {
          // Reached only when the running total no longer fits; the hit that tipped it over is
          // dropped.
          ctx.budget->take(tally.bytes);
          break;
        }
      }
      hits.push_back(std::move(*hit));
    }
  }
  return hits;
}

}  // namespace halvex::search
