// Prefix structures build: words sorted once, weights looked up per word, one pass through
// the FST builder.
#include "builder/prefix_build.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "builder/build_timing.hpp"
#include "builder/byte_order.hpp"
#include "common/log.hpp"

namespace halvex::builder {

SortedWordForms sort_word_forms(const StringMap<std::string>& word_forms) {
  std::vector<std::string_view> words;
  std::vector<std::string_view> terms;
  words.reserve(word_forms.size());
  terms.reserve(word_forms.size());
  for (const auto& [word, term] : word_forms) {
    words.push_back(word);
    terms.push_back(term);
  }
  SortedWordForms out;
  out.reserve(words.size());
  for (const std::uint32_t i : byte_order(words)) out.emplace_back(words[i], terms[i]);
  return out;
}

common::Fst build_prefix_fst(const SortedWordForms& words, const TermWeights& term_frequencies) {
  common::FstBuilder builder;
  if (term_frequencies.empty()) return builder.finish();
  // Most words are their own term, met in ascending order: a cursor walks the weights for
  // them; any other term is looked up.
  std::size_t cursor = 0;
  for (const auto& [word, term] : words) {
    const std::pair<std::string_view, std::uint64_t>* found = nullptr;
    if (word == term) {
      while (cursor < term_frequencies.size() && term_frequencies[cursor].first < word) ++cursor;
      if (cursor < term_frequencies.size() && term_frequencies[cursor].first == word) {
        found = &term_frequencies[cursor];
      }
    }
    if (found == nullptr) {
      const auto it = std::lower_bound(
          term_frequencies.begin(), term_frequencies.end(), term,
          [](const auto& entry, std::string_view key) { return entry.first < key; });
      if (it == term_frequencies.end() || it->first != term) continue;
      found = &*it;
    }
    // Keys are distinct and sorted, so the builder cannot refuse one; if it ever did, the
    // word is left out of prefix matching rather than taking the process down.
    if (Status st = builder.insert(word, found->second); !st) {
      log::error(kBuilderTarget, "prefix FST refused a key",
                 {{"key", word}, {"error", st.error().message}});
    }
  }
  return builder.finish();
}

common::Fst build_prefix_fst(const StringMap<std::string>& word_forms,
                             StringMap<std::uint64_t> term_frequencies) {
  if (term_frequencies.empty()) return common::FstBuilder().finish();
  TermWeights weights(term_frequencies.begin(), term_frequencies.end());
  std::sort(weights.begin(), weights.end());
  common::Fst fst = build_prefix_fst(sort_word_forms(word_forms), weights);
  term_frequencies = {};
  return fst;
}

index::PrefixMap build_prefix_map(const SortedWordForms& words) {
  index::PrefixMap out;
  std::size_t n = 0;
  for (const auto& [word, term] : words) n += word != term;
  out.words.reserve(n);
  out.terms.reserve(n);
  for (const auto& [word, term] : words) {
    if (word == term) continue;
    out.words.emplace_back(word);
    out.terms.emplace_back(term);
  }
  return out;
}

index::PrefixMap build_prefix_map(StringMap<std::string> word_forms) {
  return build_prefix_map(sort_word_forms(word_forms));
}

}  // namespace halvex::builder
