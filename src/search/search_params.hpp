// SearchParams: the query-string parameters of a collection search, and their strict reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::search {

// Every parameter the search endpoint reads from its query string, in declaration order.
struct SearchParams {
  std::string q;
  std::string query_by;
  std::optional<std::string> filter_by;
  std::optional<std::string> sort_by;
  std::optional<std::string> facet_by;
  std::uint64_t per_page = 10;
  std::uint64_t page = 1;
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
  std::optional<std::uint64_t> drop_tokens_threshold;
  std::optional<std::string> drop_tokens_mode;
  std::optional<std::uint64_t> min_len_1typo;
  std::optional<std::uint64_t> min_len_2typo;
  std::optional<std::string> split_join_tokens;
  std::optional<bool> enable_typos_for_numerical_tokens;
  std::optional<bool> enable_typos_for_alpha_numerical_tokens;
  std::optional<std::uint64_t> synonym_num_typos;
  std::optional<std::string> highlight_full_fields;
  std::optional<std::uint64_t> snippet_threshold;
  std::optional<bool> prioritize_exact_match;
  std::optional<bool> exhaustive_search;
  std::optional<std::uint64_t> search_cutoff_ms;
  std::optional<std::uint64_t> max_candidates;
  std::optional<std::uint64_t> facet_sample_percent;
  std::optional<std::uint64_t> facet_sample_threshold;
  std::optional<std::string> facet_return_parent;
  std::optional<bool> use_cache;
  std::optional<std::uint64_t> cache_ttl;
  std::optional<bool> validate_field_names;
  std::optional<bool> enable_synonyms;
  std::optional<std::string> infix;
  std::optional<std::uint64_t> max_extra_prefix;
  std::optional<std::uint64_t> max_extra_suffix;
  std::optional<std::uint64_t> limit;
  std::optional<bool> synonym_prefix;
  std::optional<bool> pre_segmented_query;
  std::optional<bool> enable_analytics;
  std::optional<std::string> facet_strategy;
  std::optional<bool> prioritize_token_position;
  std::optional<bool> prioritize_num_matching_fields;
  std::optional<std::uint64_t> max_filter_by_candidates;
  std::optional<bool> enable_lazy_filter;
  std::optional<bool> enable_overrides;
  std::optional<bool> enable_curations;
  std::optional<std::string> curation_tags;
  std::optional<bool> conversation;
  std::optional<std::string> conversation_model_id;
  std::optional<std::string> conversation_id;
  std::optional<bool> conversation_stream;
  std::optional<bool> nl_query;
  std::optional<std::string> nl_model_id;
  std::optional<bool> filter_curated_hits;
  std::optional<bool> enable_highlight_v1;
  std::optional<std::uint64_t> remote_embedding_timeout_ms;
  std::optional<std::uint64_t> remote_embedding_num_tries;
};

inline constexpr std::size_t search_param_count = 77;

// The position of `key` in the parameter table, or nullopt for a key that is ignored.
std::optional<std::size_t> search_params_key(std::string_view key);

// Reads a raw (still form-encoded) query string; the error is the reader's text, without the
// "Failed to deserialize query string: " prefix.
std::expected<SearchParams, std::string> search_params_from_query(std::string_view query);

// One count of a query string: an optional "+" and decimal digits, at most 2^64 - 1.
std::expected<std::uint64_t, std::string> read_query_count(std::string_view value);
// One flag of a query string: exactly "true" or "false".
std::expected<bool, std::string> read_query_flag(std::string_view value);

// The decoded bytes of one form-encoded key or value: "+" is a space, percent escapes are
// decoded, and ill-formed UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace halvex::search
