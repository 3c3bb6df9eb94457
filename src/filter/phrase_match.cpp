// Phrase matching: lower-cased word windows; ASCII words compared in place without ICU.
#include "filter/phrase_match.hpp"

#include "filter/unicode.hpp"

namespace halvex::filter {
namespace {

// Calls fn(word) for each run of non-white-space code points.
template <class Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = detail::next_code_point(s, i);
    if (detail::is_white_space(c)) {
      if (start != std::string_view::npos) {
        fn(s.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

}  // namespace

PhraseMatcher::PhraseMatcher(std::string_view filter_text) {
  for_each_word(filter_text, [&](std::string_view word) {
    std::string lowered;
    detail::append_lowercase(lowered, word);
    words_.push_back(std::move(lowered));
  });
}

namespace {

// One word of the stored text: ASCII words are compared in place, case-insensitively;
// other words are lower-cased into the scratch buffer first.
struct WordRef {
  std::size_t offset;  // into the text (ascii) or the scratch buffer
  std::size_t length;
  bool ascii;
};

bool ascii_lower_equals(std::string_view word, std::string_view lowered) {
  if (word.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowered[i]) return false;
  }
  return true;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool PhraseMatcher::matches(std::string_view text) const {
  if (words_.empty()) return false;
  // Scratch space reused across calls on this thread: no allocation per call once warm.
  thread_local std::string scratch;
  thread_local std::vector<WordRef> refs;
  scratch.clear();
  refs.clear();
  for_each_word(text, [&](std::string_view word) {
    const auto offset = static_cast<std::size_t>(word.data() - text.data());
    if (is_ascii(word)) {
      refs.push_back({offset, word.size(), true});
    } else {
      const std::size_t at = scratch.size();
      detail::append_lowercase(scratch, word);
      refs.push_back({at, scratch.size() - at, false});
    }
  });
  const std::size_t n = words_.size();
  if (refs.size() < n) return false;
  const std::string_view lowered(scratch);
  for (std::size_t start = 0; start + n <= refs.size(); ++start) {
    bool equal = true;
    for (std::size_t k = 0; k < n && equal; ++k) {
      const WordRef& r = refs[start + k];
      equal = r.ascii ? ascii_lower_equals(text.substr(r.offset, r.length), words_[k])
                      : lowered.substr(r.offset, r.length) == words_[k];
    }
    if (equal) return true;
  }
  return false;
}

bool phrase_matches(std::string_view text, std::string_view filter_text) {
  return PhraseMatcher(filter_text).matches(text);
}

}  // namespace halvex::filter
