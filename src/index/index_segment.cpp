// IndexSegment: the empty segment, derivation from the document store, trimming.
#include "index/index_segment.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace halvex::index {

std::optional<std::string_view> PrefixMap::term_of(std::string_view word) const {
  const auto it = std::lower_bound(words.begin(), words.end(), word,
                                   [](const std::string& a, std::string_view b) { return a < b; });
  if (it == words.end() || *it != word) return std::nullopt;
  const auto i = static_cast<std::size_t>(it - words.begin());
  if (i >= terms.size()) return std::nullopt;
  return terms[i];
}

void PrefixMap::shrink_to_fit() {
  words.shrink_to_fit();
  terms.shrink_to_fit();
}

IndexSegment IndexSegment::empty() { return IndexSegment(); }

IndexSegment IndexSegment::from_docstore(DocStore docs, std::span<const schema::FieldDef> fields) {
  IndexSegment s;
  s.docs = std::move(docs);
  s.all_docs = all_docs_bitmap(s.docs.doc_count);
  s.derive_id_map();
  s.derive_references(fields);
  return s;
}

void IndexSegment::shrink_to_fit() {
  docs.shrink_to_fit();
  for (auto& [id, index] : inverted) {
    index.compact_short_postings();
    index.shrink_to_fit();
  }
  for (auto& [id, index] : string_filters) index.shrink_to_fit();
  for (auto& [id, index] : sort_indexes) index.shrink_to_fit();
  for (auto& [id, index] : geo) index.shrink_to_fit();
  symspell.terms.shrink_to_fit();
  symspell.frequencies.shrink_to_fit();
  symspell.sorted_term_ids.shrink_to_fit();
  symspell.delete_hashes.shrink_to_fit();
  symspell.delete_offsets.shrink_to_fit();
  symspell.delete_term_ids.shrink_to_fit();
  prefix_map.shrink_to_fit();
  id_map.shrink_to_fit();
  for (auto& [id, index] : references) index.shrink_to_fit();
  log::info("halvex::index", "index compacted", {{"docs", std::uint64_t{docs.doc_count}}});
}

std::optional<IndexSegment> IndexSegment::packed_copy() const {
  if (!geo.empty()) return std::nullopt;
  IndexSegment s;
  s.docs = docs;
  s.inverted = inverted;
  s.string_filters = string_filters;
  s.numeric_filters = numeric_filters;
  s.bool_filters = bool_filters;
  s.sort_indexes = sort_indexes;
  s.symspell = symspell;
  s.prefix_fst = prefix_fst;
  s.prefix_map = prefix_map;
  s.vectors = vectors;
  s.dense_bitmaps = dense_bitmaps;
  s.all_docs = all_docs;
  s.id_map = id_map;
  s.references = references;
  s.doc_offset = doc_offset;
  s.packed = true;
  return s;
}

Roaring all_docs_bitmap(std::uint32_t n) {
  Roaring out;
  if (n > 0) out.addRange(0, n);
  return out;
}

}  // namespace halvex::index
