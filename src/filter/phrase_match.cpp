// Phrase matching: lower-cased word windows, ASCII words without ICU.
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

bool PhraseMatcher::matches(std::string_view text) const {
  if (words_.empty()) return false;
  // Lower-cased words of the text, back to back in one buffer.
  std::string buffer;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
  for_each_word(text, [&](std::string_view word) {
    const std::size_t offset = buffer.size();
    detail::append_lowercase(buffer, word);
    spans.emplace_back(offset, buffer.size() - offset);
  });
  const std::size_t n = words_.size();
  if (spans.size() < n) return false;
  const std::string_view all(buffer);
  for (std::size_t start = 0; start + n <= spans.size(); ++start) {
    bool equal = true;
    for (std::size_t k = 0; k < n && equal; ++k) {
      const auto [offset, length] = spans[start + k];
      equal = all.substr(offset, length) == words_[k];
    }
    if (equal) return true;
  }
  return false;
}

bool phrase_matches(std::string_view text, std::string_view filter_text) {
  return PhraseMatcher(filter_text).matches(text);
}

}  // namespace halvex::filter
