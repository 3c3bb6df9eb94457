// MultiSearchItem and MultiSearchRequest: one search of POST /multi_search and the request
// body, their three readers (body text, query string, JSON value), the item's JSON form and
// the default merge that fills an item from common parameters or a preset's search object.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "search/search_params.hpp"

namespace halvex::search {

// The 58 members in declaration order; every key but `collection` means what it means in
// SearchParams. Nothing has a default but `q` (empty): the search's defaults are applied when
// the item runs.
struct MultiSearchItem {
  std::optional<std::string> collection;
  std::string q;
  std::optional<std::string> query_by;
  std::optional<std::string> filter_by;
  std::optional<std::string> sort_by;
  std::optional<std::string> facet_by;
  std::optional<std::uint64_t> per_page;
  std::optional<std::uint64_t> page;
  std::optional<std::string> highlight_fields;
  std::optional<std::string> group_by;
  std::optional<std::uint64_t> group_limit;
  std::optional<bool> group_missing_values;
  std::optional<std::string> text_match_type;
  std::optional<std::string> stopwords;
  std::optional<std::string> synonym_sets;
  std::optional<std::string> preset;
  std::optional<std::uint64_t> num_typos;
  std::optional<std::uint64_t> typo_tokens_threshold;
  std::optional<bool> prefix;
  std::optional<std::string> vector_query;
  std::optional<std::uint64_t> max_facet_values;
  std::optional<std::string> facet_query;
  std::optional<std::string> highlight_start_tag;
  std::optional<std::string> highlight_end_tag;
  std::optional<std::uint64_t> highlight_affix_num_tokens;
  std::optional<std::string> include_fields;
  std::optional<std::string> exclude_fields;
  std::optional<std::string> query_by_weights;
  std::optional<std::string> pinned_hits;
  std::optional<std::string> hidden_hits;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit_hits;
  std::optional<std::uint64_t> min_len_1typo;
  std::optional<std::uint64_t> min_len_2typo;
  std::optional<std::uint64_t> drop_tokens_threshold;
  std::optional<std::string> drop_tokens_mode;
  std::optional<std::string> split_join_tokens;
  std::optional<bool> enable_typos_for_numerical_tokens;
  std::optional<bool> enable_typos_for_alpha_numerical_tokens;
  std::optional<std::uint64_t> synonym_num_typos;
  std::optional<std::string> highlight_full_fields;
  std::optional<std::uint64_t> snippet_threshold;
  std::optional<bool> exhaustive_search;
  std::optional<std::uint64_t> search_cutoff_ms;
  std::optional<std::uint64_t> max_candidates;
  std::optional<bool> prioritize_exact_match;
  std::optional<std::uint64_t> facet_sample_percent;
  std::optional<std::uint64_t> facet_sample_threshold;
  std::optional<std::string> facet_return_parent;
  std::optional<bool> validate_field_names;
  std::optional<bool> enable_synonyms;
  std::optional<std::string> infix;
  std::optional<std::uint64_t> max_extra_prefix;
  std::optional<std::uint64_t> max_extra_suffix;
  std::optional<bool> enable_overrides;
  std::optional<bool> enable_curations;
  std::optional<std::string> curation_tags;
  std::optional<bool> filter_curated_hits;

  bool operator==(const MultiSearchItem&) const = default;
};

inline constexpr std::size_t multi_search_item_member_count = 58;

// The body of POST /multi_search.
struct MultiSearchRequest {
  std::vector<MultiSearchItem> searches;
  std::optional<std::string> preset;  // a multi-search preset's id
  bool union_ = false;                // JSON key "union"
};

// The member of `key` (exact bytes) in declaration order, or nullopt for a key to ignore.
std::optional<std::size_t> multi_search_item_key(std::string_view key);

// One item from body text; errors carry the member path and " at line L column C".
Result<MultiSearchItem> multi_search_item_from_json(std::string_view text);
// The common parameters from a raw (form-encoded) query string; the error is the reader's
// text without the "Failed to deserialize query string: " prefix.
std::expected<MultiSearchItem, std::string> multi_search_item_from_query(std::string_view query);
// One item from an object value, read strictly by JSON type; the bare message on error.
Result<MultiSearchItem> multi_search_item_from_value(const boost::json::value& value);
// The request body; errors carry the path (searches[1].page) and the position.
Result<MultiSearchRequest> multi_search_request_from_json(std::string_view text);

// All 58 members; a member the item lacks is null.
boost::json::object multi_search_item_to_json(const MultiSearchItem& item);

// Fills every member the item lacks, holds as null or as the empty text from `defaults`
// (visited in ascending key order) and reads the result back; when it does not read (a
// default of the wrong JSON type), the item stays exactly as it was.
void merge_search_defaults(MultiSearchItem& item, const boost::json::object& defaults);

// The item as the collection search's parameters: a missing query_by reads as empty (the
// caller checks it first), per_page 10 and page 1 when absent, no `limit`.
SearchParams multi_search_item_params(const MultiSearchItem& item);

}  // namespace halvex::search
