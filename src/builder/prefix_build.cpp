// Prefix structures build: weights summed per word, keys sorted, one pass through the FST
// builder.
#include "builder/prefix_build.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "builder/build_timing.hpp"
#include "common/log.hpp"

namespace halvex::builder {

common::Fst build_prefix_fst(const StringMap<std::string>& word_forms,
                             StringMap<std::uint64_t> term_frequencies) {
  std::vector<std::pair<std::string_view, std::uint64_t>> weights;
  if (!term_frequencies.empty()) {
    weights.reserve(word_forms.size());
    for (const auto& [word, term] : word_forms) {
      if (auto it = term_frequencies.find(term); it != term_frequencies.end()) {
        weights.emplace_back(word, it->second);  // words are distinct: one entry each
      }
    }
  }
  term_frequencies = {};
  std::sort(weights.begin(), weights.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  common::FstBuilder builder;
  for (const auto& [word, weight] : weights) {
    // Keys are distinct and sorted, so the builder cannot refuse one; if it ever did, the
    // word is left out of prefix matching rather than taking the process down.
    if (Status st = builder.insert(word, weight); !st) {
      log::error(kBuilderTarget, "prefix FST refused a key",
                 {{"key", word}, {"error", st.error().message}});
    }
  }
  return builder.finish();
}

index::PrefixMap build_prefix_map(StringMap<std::string> word_forms) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& [word, term] : word_forms) {
    if (word != term) pairs.emplace_back(word, std::move(term));
  }
  word_forms = {};
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  index::PrefixMap out;
  out.words.reserve(pairs.size());
  out.terms.reserve(pairs.size());
  for (auto& [word, term] : pairs) {
    word.shrink_to_fit();
    term.shrink_to_fit();
    out.words.push_back(std::move(word));
    out.terms.push_back(std::move(term));
  }
  return out;
}

}  // namespace halvex::builder
