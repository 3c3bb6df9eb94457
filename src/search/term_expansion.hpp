// Term expansion: every query term widened (synonyms, prefix completions, typo corrections,
// infix matches, split and join) and looked up in the query fields, and the combination of
// the per-term document sets into the candidate set (with token dropping).
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <utility>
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
  // The query deadline: past it, the lookups stop (the search fails after them).
  std::optional<std::chrono::steady_clock::time_point> deadline;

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

// A window of term sets, first and last positions included.
using TermWindow = std::pair<std::size_t, std::size_t>;

// The windows drop_tokens tries for `n` term sets, in its order: all of them first.
std::vector<TermWindow> drop_token_windows(std::size_t n, const ExpansionSettings& settings);

// The intersection of the term sets of a window.
Roaring window_documents(std::span<const Roaring> term_sets, TermWindow window);

// The window drop_tokens takes when window i holds counts[i] documents (counts of every
// window from drop_token_windows; the first alone is enough when it reaches the threshold).
std::size_t choose_drop_window(std::span<const std::uint64_t> counts,
                               const ExpansionSettings& settings);

// Token dropping over a bundle of segments, decided as one segment would: the Count pass
// keeps each segment's term matches and adds up its live documents per window, the merge
// chooses the window, the Apply pass takes it in every segment.
struct DropTokensExchange {
  enum class Phase { Count, Apply };
  Phase phase = Phase::Count;
  std::size_t current = 0;                          // the segment being searched
  std::vector<std::optional<TermMatches>> matches;  // per segment, from the Count pass
  std::vector<std::uint64_t> counts;                // per window, summed over the segments
  std::optional<std::size_t> term_sets;             // how many term sets the segments found
  bool agree = true;  // every segment found as many term sets (joined words may differ)
  std::optional<std::size_t> chosen;  // set before Apply; nullopt: each segment decides
};

}  // namespace halvex::search
