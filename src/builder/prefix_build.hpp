// Prefix structures of a segment: the prefix FST (word -> weight) and the PrefixMap (word ->
// the term it was analysed into, where the two differ).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "builder/partial_index.hpp"
#include "common/fst.hpp"
#include "index/index_segment.hpp"

namespace halvex::builder {

// (word, term) pairs of a word-forms map, ascending by word: the one sort both prefix
// structures need. Views into the map.
using SortedWordForms = std::vector<std::pair<std::string_view, std::string_view>>;
SortedWordForms sort_word_forms(const StringMap<std::string>& word_forms);

// Every word of `word_forms` whose term has a frequency, weighted by the sum of those
// frequencies, keyed by the word's bytes. Consumes `term_frequencies`.
common::Fst build_prefix_fst(const StringMap<std::string>& word_forms,
                             StringMap<std::uint64_t> term_frequencies);
// (term, frequency) ascending by term, terms distinct; views into the terms' owner.
using TermWeights = std::vector<std::pair<std::string_view, std::uint64_t>>;
common::Fst build_prefix_fst(const SortedWordForms& words, const TermWeights& term_frequencies);

// The words that differ from their terms, ascending by bytes, with their terms. Consumes
// `word_forms`.
index::PrefixMap build_prefix_map(StringMap<std::string> word_forms);
index::PrefixMap build_prefix_map(const SortedWordForms& words);

}  // namespace halvex::builder
