// Text-match scoring of a segment's candidates: term score entries (with segment or bundle
// statistics), chunked scoring into the bounded best-list or the per-document score buffer
// under an optional deadline, and the term statistics table of hit assembly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/bm25.hpp"
#include "search/hit_compare.hpp"
#include "search/search_request.hpp"
#include "search/top_k.hpp"

namespace halvex::search {

// Documents scored between two deadline checks.
inline constexpr std::size_t kScoreChunk = 4096;

struct FieldWeight {
  std::size_t field = 0;  // position in the QueryField list
  float weight = 1;
};

std::vector<FieldWeight> query_field_weights(std::span<const QueryField> fields);

// One idf per (term, field), term by term, from the bundle's document count and the
// document frequencies summed over its segments (u32, saturating).
std::vector<float> bundle_term_idf(std::span<const QueryField> fields,
                                   std::span<const std::string> terms, const BundleStats& stats);

// Entries of `terms` x `fields`, term by term. `bundle_idf`, when given, holds one idf per
// entry in the same order; otherwise idf comes from the field's own statistics.
std::vector<TermScoreEntry> build_term_score_entries(std::span<const std::string> terms,
                                                     std::span<const QueryField> fields,
                                                     const std::vector<float>* bundle_idf);

// The term statistics table of hit assembly: entries of the query terms with idf from this
// segment only.
struct TermStatistics {
  std::vector<TermScoreEntry> entries;
  std::size_t num_terms = 0;
  std::size_t num_fields = 0;
};
TermStatistics build_term_statistics(std::span<const std::string> query_terms,
                                     std::span<const QueryField> fields);

// Pushes every (document, score) of `docs` (ascending) into `top`.
void score_into_top_k(std::span<const std::uint32_t> docs, std::span<const TermScoreEntry> entries,
                      std::size_t num_fields, TextMatchType type, TopK& top);
// Writes every score of `docs` (ascending) at its document number.
void score_into_buffer(std::span<const std::uint32_t> docs, std::span<const TermScoreEntry> entries,
                       std::size_t num_fields, TextMatchType type, std::span<float> buffer);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Scores `docs` in chunks of kScoreChunk, checking `deadline` after each chunk; true when
// the deadline stopped it (at least one chunk is always scored).
bool score_chunks_into_top_k(std::span<const std::uint32_t> docs,
                             std::span<const TermScoreEntry> entries, std::size_t num_fields,
                             TextMatchType type, TopK& top, Deadline deadline);
// As score_chunks_into_top_k over the first `limit` documents of `candidates` (ascending),
// read chunk by chunk instead of copied out whole.
bool score_candidates_into_top_k(const Roaring& candidates, std::uint64_t limit,
                                 std::span<const TermScoreEntry> entries, std::size_t num_fields,
                                 TextMatchType type, TopK& top, Deadline deadline);
bool score_chunks_into_buffer(std::span<const std::uint32_t> docs,
                              std::span<const TermScoreEntry> entries, std::size_t num_fields,
                              TextMatchType type, std::span<float> buffer, Deadline deadline);

}  // namespace halvex::search
