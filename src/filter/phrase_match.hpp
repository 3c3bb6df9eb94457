// Word-run matching of a filter text against stored field text.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::filter {

// Matches one filter text against many stored texts: the filter's words (split at Unicode
// white space, fully lower-cased) must occur as a contiguous run of the text's words, split
// and lower-cased the same way. Punctuation stays part of a word; no stemming or folding.
// Build once per filter leaf; matches() is const and may be called from several threads.
class PhraseMatcher {
 public:
  explicit PhraseMatcher(std::string_view filter_text);

  // False when the filter text has no word.
  bool matches(std::string_view text) const;
  bool empty() const { return words_.empty(); }

 private:
  std::vector<std::string> words_;
};

// Matches stored texts against several filter texts at once: true when any of them would
// match as a PhraseMatcher. A text is split once and each of its words looked up by the first
// word of the filter texts, so a text costs its own length, not that times the number of
// filter texts. Filter texts without a word never match.
class PhraseSetMatcher {
 public:
  explicit PhraseSetMatcher(std::span<const std::string_view> filter_texts);
  // by_first_ views the words of phrases_: moves keep them in place, copies would not.
  PhraseSetMatcher(const PhraseSetMatcher&) = delete;
  PhraseSetMatcher& operator=(const PhraseSetMatcher&) = delete;
  PhraseSetMatcher(PhraseSetMatcher&&) = default;
  PhraseSetMatcher& operator=(PhraseSetMatcher&&) = default;

  bool matches(std::string_view text) const;
  bool empty() const { return phrases_.empty(); }

 private:
  std::vector<std::vector<std::string>> phrases_;
  // First word (a view into phrases_) -> the phrases starting with it.
  absl::flat_hash_map<std::string_view, std::vector<std::uint32_t>> by_first_;
};

// One-shot form of PhraseMatcher.
bool phrase_matches(std::string_view text, std::string_view filter_text);

}  // namespace halvex::filter
