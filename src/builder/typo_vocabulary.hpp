// Typo vocabulary build: which terms typo correction may suggest, their frequencies and the
// delete dictionary, plus every term's frequency for the prefix structures.
#pragma once

#include <cstdint>
#include <string_view>

#include "builder/partial_index.hpp"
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

// Logs "SymSpell vocabulary scoped". The deletes are generated on the shared pool.
TypoVocabulary build_typo_vocabulary(const index::InvertedMap& inverted,
                                     const FieldRefs& searchable, std::uint32_t doc_count);

}  // namespace halvex::builder
