// Typo vocabulary build: which terms typo correction may suggest, their frequencies and the
// delete dictionary, plus every term's frequency for the prefix structures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builder/partial_index.hpp"
#include "builder/prefix_build.hpp"
#include "index/inverted_index.hpp"
#include "text/symspell_index.hpp"

namespace halvex::builder {

// Terms per delete-generation task.
inline constexpr std::size_t kDeleteChunkTerms = 2048;
// From this many documents on, typo terms of frequency 2 or less are dropped.
inline constexpr std::uint32_t kTypoPruneDocs = 1000;

// Whether a field's terms belong to the typo vocabulary, judged by the last dotted part of its
// name (ASCII letters lower-cased): names ending in "code", "id", "slug", "email", "number" or
// "section", or beginning with "url" or "postal", are left out.
bool is_typo_field(std::string_view name);

struct TypoVocabulary {
  text::SymSpellIndex symspell;
  // Every term's document frequency summed over all searchable fields (never pruned).
  StringMap<std::uint64_t> term_frequencies;
};

// The typo vocabulary (terms in byte order, pruned) and every term's frequency, before the
// delete dictionary is built. Logs "SymSpell vocabulary scoped".
struct TypoTerms {
  std::vector<std::string> terms;
  std::vector<std::uint64_t> frequencies;
  TermWeights term_frequencies;  // views into the inverted indexes' terms
};
TypoTerms typo_terms(const index::InvertedMap& inverted, const FieldRefs& searchable,
                     std::uint32_t doc_count);
// typo_terms of the segment that merges the segments of `sources` keeping every document of
// each: a term's frequency in a field is then the sum of its frequencies in the sources.
// Views into the sources' terms.
TypoTerms typo_terms_of_sources(std::span<const index::InvertedMap* const> sources,
                                const FieldRefs& searchable, std::uint32_t doc_count);

// The typo index of a vocabulary from typo_terms. With `base` (an index of an earlier
// vocabulary), the deletes of the terms both share are taken from it; same index either way.
text::SymSpellIndex build_typo_index(std::vector<std::string> terms,
                                     std::vector<std::uint64_t> frequencies,
                                     const text::SymSpellIndex* base);

// typo_terms and build_typo_index in one. Logs "SymSpell vocabulary scoped". The deletes are
// generated on the shared pool.
TypoVocabulary build_typo_vocabulary(const index::InvertedMap& inverted,
                                     const FieldRefs& searchable, std::uint32_t doc_count);

}  // namespace halvex::builder
