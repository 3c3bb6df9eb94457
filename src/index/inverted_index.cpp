// FrozenFieldIndex: construction and term lookup.
#include "index/inverted_index.hpp"

#include <algorithm>

namespace halvex::index {

std::size_t TermFreqs::size() const {
  if (const auto* owned = std::get_if<0>(&v)) return owned->size();
  return std::get<1>(v).count;
}

std::uint16_t TermFreqs::at(std::size_t k) const {
  if (const auto* owned = std::get_if<0>(&v)) return (*owned)[k];
  const std::uint8_t* p = std::get<1>(v).data + 2 * k;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

bool TermFreqs::operator==(const TermFreqs& o) const {
  if (size() != o.size()) return false;
  for (std::size_t k = 0; k < size(); ++k) {
    if (at(k) != o.at(k)) return false;
  }
  return true;
}

TermPostings TermPostings::from_pairs(std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  TermPostings out;
  std::vector<std::uint16_t> freqs;
  freqs.reserve(pairs.size());
  for (const auto& [doc, f] : pairs) {
    if (!out.docs.addChecked(doc)) continue;  // one entry per document
    freqs.push_back(saturate_freq(f));
  }
  out.freqs.v = std::move(freqs);
  return out;
}

FrozenFieldIndex FrozenFieldIndex::build(std::vector<std::pair<std::string, TermPostings>> terms,
                                         std::vector<std::uint32_t> doc_lengths) {
  auto by_term = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The segment builder hands its terms over already in order.
  if (!std::is_sorted(terms.begin(), terms.end(), by_term)) {
    std::sort(terms.begin(), terms.end(), by_term);
  }
  FrozenFieldIndex out;
  out.terms.reserve(terms.size());
  out.postings.reserve(terms.size());
  for (auto& [term, postings] : terms) {
    out.terms.push_back(std::move(term));
    out.postings.push_back(std::move(postings));
  }
  std::uint64_t sum = 0;
  std::uint64_t non_zero = 0;
  for (const std::uint32_t len : doc_lengths) {
    sum += len;
    non_zero += len != 0;
  }
  out.avg_doc_length =
      non_zero == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(non_zero);
  out.total_docs = static_cast<std::uint32_t>(doc_lengths.size());
  out.doc_lengths = std::move(doc_lengths);
  return out;
}

std::optional<std::size_t> FrozenFieldIndex::find(std::string_view term) const {
  const auto it = std::lower_bound(terms.begin(), terms.end(), term,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == terms.end() || *it != term) return std::nullopt;
  return static_cast<std::size_t>(it - terms.begin());
}

std::pair<std::size_t, std::size_t> FrozenFieldIndex::prefix_range(std::string_view prefix) const {
  const auto first =
      std::lower_bound(terms.begin(), terms.end(), prefix,
                       [](const std::string& a, std::string_view b) { return a < b; });
  // Terms with the prefix are contiguous from `first`.
  const auto last = std::partition_point(
      first, terms.end(), [&](const std::string& t) { return t.starts_with(prefix); });
  return {static_cast<std::size_t>(first - terms.begin()),
          static_cast<std::size_t>(last - terms.begin())};
}

void FrozenFieldIndex::shrink_to_fit() {
  terms.shrink_to_fit();
  postings.shrink_to_fit();
  for (TermPostings& p : postings) {
    if (auto* owned = std::get_if<0>(&p.freqs.v)) owned->shrink_to_fit();
  }
  doc_lengths.shrink_to_fit();
}

}  // namespace halvex::index
