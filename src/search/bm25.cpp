// BM25 scoring of single documents.
#include "search/bm25.hpp"

#include <cmath>

#include "index/inverted_index.hpp"

namespace halvex::search {

float bm25_idf(std::uint64_t total_docs, std::uint64_t doc_freq) {
  const double n_total = static_cast<double>(total_docs);
  const double n = static_cast<double>(doc_freq);
  return static_cast<float>(std::log((n_total - n + 0.5) / (n + 0.5) + 1.0));
}

float fold_field_scores(std::uint32_t doc, std::span<const TermScoreEntry> entries,
                        std::size_t num_fields, TextMatchType type) {
  // A zero here would be the divisor of the modulo below, and fold_scores reads one entry per
  // field for its weight.
  if (num_fields == 0 || entries.size() < num_fields) return 0.0f;
  std::vector<float> field_scores(num_fields, 0.0f);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TermScoreEntry& e = entries[i];
    if (!e.posting) continue;
    const auto tf = term_frequency(e.posting, doc);
    if (!tf) continue;
    // Entries run term by term, so with two fields entries 0, 2 and 4 add to field 0.
    field_scores[i % num_fields] +=
        bm25_term(e.idf, static_cast<float>(*tf), field_length(e.lengths, doc), e.average_length);
  }
  return fold_scores(field_scores, entries, type);
}

}  // namespace halvex::search
