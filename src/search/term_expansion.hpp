// Term expansion: every query term widened (synonyms, prefix completions, typo corrections,
// infix matches, split and join) and looked up in the query fields, and the combination of
// the per-term document sets into the candidate set (with token dropping).
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <vector>

#include "schema/language.hpp"
#include "search/query_analysis.hpp"
#include "search/search_request.hpp"
#include "search/synonym_expansion.hpp"

namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

// The expansion settings of a request with their defaults and clamps applied.
struct ExpansionSettings {
  std::uint64_t num_typos = 2;
  std::uint64_t typo_length_threshold = 4;  // max(min_len_1typo, typo_tokens_threshold)
  std::uint64_t min_len_2typo = 7;
  std::uint64_t synonym_num_typos = 0;
  bool prefix = true;
  std::uint64_t max_candidates = 5;
  std::vector<InfixMode> infix;
  std::optional<std::uint64_t> max_extra_prefix;
  std::optional<std::uint64_t> max_extra_suffix;
  bool split_join = true;
  bool typos_for_numerical = true;
  bool typos_for_alpha_numerical = true;
  bool prioritize_exact_match = true;
  std::uint64_t drop_tokens_threshold = 1;
  std::string drop_tokens_mode = "right_to_left";
  schema::Language language = schema::Language::English;

  static ExpansionSettings from_request(const SearchRequest& request, schema::Language language);
};

struct TermMatches {
  std::vector<Roaring> term_sets;           // one per recorded query term, in position order
  std::vector<std::string> expanded_terms;  // query terms, then every further term looked up
};

// Looks every query term and its expansions up in the query fields of `segment`.
// `synonyms` not enabled: no synonym expansion.
TermMatches match_query_terms(std::span<const QueryTerm> terms, std::span<const QueryField> fields,
                              const index::IndexSegment& segment, const ExpansionSettings& settings,
                              const SynonymExpansion& synonyms);

// The candidate set: the intersection of the term sets, or a window of them with fewer
// terms when the full intersection holds fewer than drop_tokens_threshold documents.
Roaring drop_tokens(std::span<const Roaring> term_sets, const ExpansionSettings& settings);

}  // namespace halvex::search
