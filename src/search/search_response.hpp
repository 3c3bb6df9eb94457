// SearchResponse, SearchHit and TextMatchInfo: what the search of one segment returns.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/facet_counts.hpp"
#include "schema/typed_document.hpp"
#include "search/highlight.hpp"

namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

struct TextMatchInfo {
  std::string score;  // text_match in decimal
  std::uint32_t fields_matched = 0;
  std::uint32_t tokens_matched = 0;
  std::uint32_t num_tokens_dropped = 0;
  std::string best_field_score;  // unsigned integer in decimal
  std::uint32_t best_field_weight = 0;
  std::uint32_t typo_prefix_score = 0;

  bool operator==(const TextMatchInfo&) const = default;
};

struct HybridSearchInfo {
  float rank_fusion_score = 0;
  bool operator==(const HybridSearchInfo&) const = default;
};

struct SearchHit {
  // The document as JSON. A hit built from a segment keeps the stored document and renders it
  // on first use (the answer writer writes it without rendering); the first use of a hit is
  // not to be made from two threads at once.
  const boost::json::value& document() const;
  boost::json::value& document();
  void set_document(boost::json::value doc);
  // Keeps `doc` to be rendered by `schema`, which must outlive the hit.
  void set_stored_document(schema::TypedDocument doc, const schema::Schema& schema);
  // Keeps document `doc` of `segment` (held alive by the hit) to be rendered by `schema`,
  // which must outlive the hit.
  void set_stored_segment(std::shared_ptr<const index::IndexSegment> segment, std::uint32_t doc,
                          const schema::Schema& schema);
  // The kept document while it is not rendered, else nullptr.
  const schema::TypedDocument* stored_document() const { return stored_ ? &*stored_ : nullptr; }
  // The kept segment while the document is not rendered, else nullptr; the document is
  // stored_segment_doc() of it.
  const index::IndexSegment* stored_segment() const { return stored_segment_.get(); }
  std::uint32_t stored_segment_doc() const { return stored_doc_; }
  const schema::Schema* stored_schema() const { return stored_schema_; }

  // The `highlight` object. After follow_highlights() it is highlights_to_object(highlights),
  // made on first use (the answer writer writes it without making it).
  const std::optional<boost::json::object>& highlight() const;
  std::optional<boost::json::object>& highlight();
  void follow_highlights() { highlight_follows_ = true; }
  bool highlight_follows_highlights() const { return highlight_follows_; }

  std::uint64_t text_match = 0;
  std::vector<HitHighlight> highlights;
  std::optional<TextMatchInfo> text_match_info;
  std::optional<HybridSearchInfo> hybrid_search_info;
  std::optional<boost::json::object> geo_distance_meters;
  std::optional<float> vector_distance;
  std::uint32_t doc = 0;  // document number in its segment (not shown to clients)
  // Per sort clause, the value a decay or JOIN clause ordered by (NaN otherwise or when
  // missing); empty when the search had neither. Read by the merge of segments; not shown to
  // clients.
  std::vector<double> merge_sort_keys;
  // text_match is a realtime overlay's word-count relevance, which does not compare with
  // segment scores: wherever relevance orders, the hit comes after every segment hit.
  bool overlay_relevance = false;
  // The estimated text of the documents reference includes added to this hit's document: the
  // answer's writer counts them for its free first hit too (what is free is the hit's own).
  std::uint64_t included_bytes = 0;

 private:
  mutable boost::json::value document_;
  mutable std::optional<schema::TypedDocument> stored_;
  mutable std::shared_ptr<const index::IndexSegment> stored_segment_;
  std::uint32_t stored_doc_ = 0;
  const schema::Schema* stored_schema_ = nullptr;
  mutable std::optional<boost::json::object> highlight_;
  mutable bool highlight_follows_ = false;
};

// A group of hits sharing their group_by values (filled by grouping).
struct GroupedHit {
  boost::json::array group_key;
  std::uint64_t found = 0;
  std::vector<SearchHit> hits;
};

struct SearchResponse {
  enum class Kind : std::uint8_t { Ungrouped, Grouped };

  Kind kind = Kind::Ungrouped;
  std::vector<SearchHit> hits;           // Ungrouped
  std::vector<GroupedHit> grouped_hits;  // Grouped
  std::vector<index::FacetCounts> facet_counts;
  std::uint64_t found = 0;
  std::uint64_t found_docs = 0;  // Grouped
  // Grouped: the hits the groups of the earlier pages hold (a scoped key's limit_hits counts
  // the hits of every page from the first). Not part of the answer's JSON.
  std::uint64_t hits_before_page = 0;
  // Grouped, when SearchRequest::report_group_keys asks: every group's key (its JSON text)
  // and found, whatever the page. Not part of the answer's JSON.
  std::vector<std::pair<std::string, std::uint64_t>> group_keys;
  std::uint64_t out_of = 0;
  std::uint64_t page = 0;
  std::uint64_t per_page = 0;
  std::uint64_t search_time_ms = 0;
  std::uint64_t search_time_us = 0;
  bool search_cutoff = false;
  double filter_ms = 0;
  double text_ms = 0;
  double vector_ms = 0;
  double facet_ms = 0;
  double sort_ms = 0;
  double deferred_filter_ms = 0;
  std::optional<boost::json::value> request_params;
  std::optional<boost::json::value> metadata;
  std::optional<boost::json::value> conversation;
};

}  // namespace halvex::search
