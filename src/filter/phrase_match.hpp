// Word-run matching of a filter text against stored field text.
#pragma once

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

// One-shot form of PhraseMatcher.
bool phrase_matches(std::string_view text, std::string_view filter_text);

}  // namespace halvex::filter
