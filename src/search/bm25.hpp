// BM25 over the query fields of one segment: the per-(term, field) entries and the fold of a
// document's field scores into one f32 relevance score (k1 = 1.2, b = 0.75).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/inverted_index.hpp"
#include "search/text_match_type.hpp"

namespace halvex::search {

// One (term, query field) pair. Points into the segment, which must outlive it.
struct TermScoreEntry {
  std::span<const std::uint32_t> lengths;  // the field's length of every document
  index::PostingRef posting;               // empty when the field lacks the term
  float idf = 0;
  float average_length = 0;
  float weight = 1;
};

// ln((N - n + 0.5) / (n + 0.5) + 1) in f64, returned as f32.
float bm25_idf(std::uint64_t total_docs, std::uint64_t doc_freq);

// The BM25 contribution of one term: idf x tf x 2.2 / ((0.75 x len / avg + 0.25) x 1.2 + tf),
// in f32, evaluated in that order.
inline float bm25_term(float idf, float tf, float len, float avg) {
  return idf * tf * 2.2f / ((0.75f * len / avg + 0.25f) * 1.2f + tf);
}

// The document's frequency in `posting`, or nullopt when it is not there.
inline std::optional<std::uint16_t> term_frequency(const index::PostingRef& posting,
                                                   std::uint32_t doc) {
  return posting.frequency(doc);
}

// The document's length in an entry's field (0 without an entry for it).
inline float field_length(std::span<const std::uint32_t> lengths, std::uint32_t doc) {
  return doc < lengths.size() ? static_cast<float>(lengths[doc]) : 0.0f;
}

// Folds per-field scores (already summed over terms) into the document's score. Inline:
// it runs once per scored document.
inline float fold_scores(std::span<const float> field_scores,
                         std::span<const TermScoreEntry> entries, TextMatchType type) {
  // Entry f holds field f's weight (the first term's entries come first).
  float result = 0.0f;
  switch (type) {
    case TextMatchType::MaxScore:
      for (std::size_t f = 0; f < field_scores.size(); ++f) {
        const float v = field_scores[f] * entries[f].weight;
        if (v > result) result = v;  // NaN never compares greater
      }
      break;
    case TextMatchType::MaxWeight:
      for (std::size_t f = 0; f < field_scores.size(); ++f) {
        if (field_scores[f] > 0.0f) return field_scores[f] * entries[f].weight;
      }
      break;
    case TextMatchType::SumScore:
      for (std::size_t f = 0; f < field_scores.size(); ++f) {
        result += field_scores[f] * entries[f].weight;
      }
      break;
  }
  return result;
}

// The score of `doc` over `entries` (term by term, `num_fields` entries per term).
float fold_field_scores(std::uint32_t doc, std::span<const TermScoreEntry> entries,
                        std::size_t num_fields, TextMatchType type);

}  // namespace halvex::search
