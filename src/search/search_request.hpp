// SearchRequest, QueryField and BundleStats: what the search of one segment receives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::index {
struct IndexSegment;
struct FrozenFieldIndex;
}  // namespace halvex::index

namespace halvex::search {

class AnswerBudget;

struct PinnedHit {
  std::string id;
  std::uint64_t position = 1;  // from 1; 0 is read as 1
  bool operator==(const PinnedHit&) const = default;
};

// One search as the engine receives it. Absent members take the defaults named beside them.
struct SearchRequest {
  std::string q;
  std::vector<std::string> query_by;
  // query_by's length in bytes as it was sent, before its pieces were trimmed: the length its
  // cap counts (0: as long as the pieces joined again).
  std::size_t query_by_sent = 0;
  std::optional<std::string> query_by_weights;
  std::optional<std::string> filter_by;
  // filter_by is a preset's, not the request's own: its errors name no collection.
  bool filter_by_from_preset = false;
  // Filters from other sources (a scoped key): each parsed alone and joined with filter_by
  // as trees with AND (see parse_request_filter), so none can reach out of its parentheses.
  // They bound every document of the answer, pinned ones too, whatever filter_curated_hits.
  std::vector<std::string> added_filters;
  // How many of added_filters, from the first, a scoped key gave: read against the complete
  // schema when the search reads the key's view of it (schema::Schema::complete).
  std::size_t key_filters = 0;
  // The request's filter when it joins several sources (curation rules): each text parsed
  // alone, the trees joined with AND. When not empty, filter_by only shows the joined filter.
  std::vector<std::string> filter_by_parts;
  // How many of filter_by_parts, from the last, curation rules gave: the operator's filters,
  // read against the complete schema as a scoped key's own are.
  std::size_t rule_filters = 0;
  std::optional<std::string> sort_by;
  std::optional<std::string> facet_by;
  std::optional<std::string> facet_query;
  std::optional<std::uint64_t> max_facet_values;
  // Set by the merge of segments: each segment reports every facet value, the merge cuts.
  bool uncut_facet_values = false;
  // Set by the merge of segments: a grouped search lists every group's key and size
  // (SearchResponse::group_keys), not only the page's.
  bool report_group_keys = false;
  // Set by the merge of segments: when not empty, a grouped search answers only the groups
  // with these keys (their JSON text), in its own group order.
  std::vector<std::string> only_group_keys;
  std::optional<std::uint64_t> facet_sample_percent;
  std::optional<std::uint64_t> facet_sample_threshold;
  std::optional<std::string> facet_return_parent;
  std::optional<std::string> group_by;
  std::optional<std::uint64_t> group_limit;                     // 3
  std::optional<bool> group_missing_values;                     // true
  std::optional<std::string> text_match_type;                   // "max_score"
  std::optional<std::uint64_t> num_typos;                       // 2, at most 2
  std::optional<std::uint64_t> typo_tokens_threshold;           // 3
  std::optional<std::uint64_t> min_len_1typo;                   // 4
  std::optional<std::uint64_t> min_len_2typo;                   // 7
  std::optional<std::uint64_t> synonym_num_typos;               // 0, at most 2
  std::optional<std::uint64_t> drop_tokens_threshold;           // 1
  std::optional<std::string> drop_tokens_mode;                  // "right_to_left"
  std::optional<bool> prefix;                                   // true
  std::optional<std::string> infix;                             // every field off
  std::optional<std::uint64_t> max_extra_prefix;                // unlimited
  std::optional<std::uint64_t> max_extra_suffix;                // unlimited
  std::optional<std::string> split_join_tokens;                 // enabled; "off" disables
  std::optional<bool> enable_typos_for_numerical_tokens;        // true
  std::optional<bool> enable_typos_for_alpha_numerical_tokens;  // true
  std::optional<bool> prioritize_exact_match;                   // true
  std::optional<std::uint64_t> max_candidates;                  // 5
  std::optional<bool> exhaustive_search;                        // false
  std::optional<std::uint64_t> search_cutoff_ms;                // no deadline
  std::optional<bool> validate_field_names;                     // true
  std::optional<bool> enable_synonyms;                          // true
  std::optional<std::string> synonym_sets;                      // the schema's synonym_sets
  std::optional<std::string> stopwords;                         // no stop words
  std::optional<std::string> hidden_hits;
  std::optional<std::string> pinned_hits;
  bool filter_curated_hits = false;
  // Pins and hides as lists (curation rules): when set, the engine reads these, so an id
  // holding ',' or ':' is taken whole, and pinned_hits / hidden_hits only show them.
  std::optional<std::vector<PinnedHit>> pinned_list;
  std::optional<std::vector<std::string>> hidden_list;
  std::optional<std::string> vector_query;
  std::optional<std::uint64_t> limit_hits;  // unlimited
  std::optional<std::string> highlight_fields;
  std::optional<std::string> highlight_full_fields;
  std::optional<std::string> highlight_start_tag;
  std::optional<std::string> highlight_end_tag;
  std::optional<std::uint64_t> highlight_affix_num_tokens;
  std::optional<std::uint64_t> snippet_threshold;
  std::uint64_t per_page = 10;
  std::uint64_t page = 1;
  // When the search must end (the query time-out), set by the search's road: every step that
  // can run long checks it and fails the search once it has passed. None: no deadline.
  std::optional<std::chrono::steady_clock::time_point> query_deadline;
  // The answer's byte budget while the search runs, set by the search's road: the hits'
  // highlights count against it as they are built. None: not counted.
  AnswerBudget* answer_budget = nullptr;
};

// One resolved entry of `query_by`: the field, the segment's inverted index of it and the
// weight. `index` points into the searched segment.
struct QueryField {
  std::uint16_t field_id = 0;
  const index::FrozenFieldIndex* index = nullptr;
  float weight = 1.0f;
  std::size_t position = 0;  // its entry in query_by, by which the infix list is read
};

// The segments of a bundle of two or more segments and its document count; term statistics
// are then computed over the whole bundle.
struct HybridExchange;
struct DropTokensExchange;
struct FacetSampleExchange;

struct BundleStats {
  std::vector<std::shared_ptr<const index::IndexSegment>> segments;
  std::uint32_t doc_count = 0;
  // Set when a hybrid query spans several segments (see hybrid_ranking.hpp).
  HybridExchange* hybrid = nullptr;
  // Set when a text query spans several segments (see term_expansion.hpp).
  DropTokensExchange* drop_tokens = nullptr;
  // Set when sampled facets span several segments (see search_facets.hpp).
  FacetSampleExchange* facet_sample = nullptr;
};

// The lower-cased words of the stop-word set `id`, copied out of the stop-word registry
// under its read lock; nullopt when the registry holds no such set.
using StopwordLookup = std::function<std::optional<std::vector<std::string>>(std::string_view id)>;

}  // namespace halvex::search
