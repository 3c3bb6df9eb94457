// Phrase matching: lower-cased word windows; ASCII words compared in place without ICU.
#include "filter/phrase_match.hpp"

#include "filter/unicode.hpp"

namespace halvex::filter {
namespace {

// Calls fn(word) for each run of non-white-space code points.
template <class Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  // npos means no word is open; otherwise this is the byte offset where the current word began.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    // next_code_point advances i past the code point, so its first byte is kept here: in "ab c"
    // the space is at 2, and the first word is bytes 0 to 2, end excluded.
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
  // A word that runs to the end of the text has no white space after it to close it.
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

// Only `word` is folded, so `lowered` must already be lower case. Lengths are in bytes, and the
// check also keeps the index inside both views.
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
  // Both buffers keep the previous call's contents along with their capacity, so they must be
  // cleared before use.
  thread_local std::vector<WordRef> refs;
  scratch.clear();
  refs.clear();
  for_each_word(text, [&](std::string_view word) {
    // Each word is a view into text, so the pointer difference is its byte offset there.
    const auto offset = static_cast<std::size_t>(word.data() - text.data());
    if (is_ascii(word)) {
      refs.push_back({offset, word.size(), true});
    } else {
      // Positions are stored rather than views because a later append may reallocate scratch.
      const std::size_t at = scratch.size();
      detail::append_lowercase(scratch, word);
      refs.push_back({at, scratch.size() - at, false});
    }
  });
  const std::size_t n = words_.size();
  if (refs.size() < n) return false;
  const std::string_view lowered(scratch);
  // Tries each window of n consecutive words: with 5 words and n = 2, start runs from 0 to 3.
  // Adding n on the left avoids an unsigned subtraction.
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

PhraseSetMatcher::PhraseSetMatcher(std::span<const std::string_view> filter_texts) {
  for (const std::string_view text : filter_texts) {
    std::vector<std::string> words;
    for_each_word(text, [&](std::string_view word) {
      std::string lowered;
      detail::append_lowercase(lowered, word);
      words.push_back(std::move(lowered));
    });
    // Dropping texts without words guarantees that front() below has a word to return.
    if (!words.empty()) phrases_.push_back(std::move(words));
  }
  for (std::size_t p = 0; p < phrases_.size(); ++p) {
    // Phrases that share a first word, duplicates included, are listed under one key by their
    // index in phrases_.
    by_first_[std::string_view(phrases_[p].front())].push_back(static_cast<std::uint32_t>(p));
  }
}

bool PhraseSetMatcher::matches(std::string_view text) const {
  if (phrases_.empty()) return false;
  thread_local std::string lowered;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> words;  // offset, length
  lowered.clear();
  words.clear();
  for_each_word(text, [&](std::string_view word) {
    const std::size_t at = lowered.size();
    detail::append_lowercase(lowered, word);
    words.emplace_back(at, lowered.size() - at);
  });
  // Taken only once lowered has stopped growing, since an append could leave the view dangling.
  const std::string_view all(lowered);
  auto word = [&](std::size_t i) { return all.substr(words[i].first, words[i].second); };
  for (std::size_t start = 0; start < words.size(); ++start) {
    const auto it = by_first_.find(word(start));
    if (it == by_first_.end()) continue;
    for (const std::uint32_t p : it->second) {
      const std::vector<std::string>& phrase = phrases_[p];
      // A phrase too long for the remaining words is skipped without ending the search: at the
      // last word "red", "red shoe" cannot fit but "red" still can.
      if (start + phrase.size() > words.size()) continue;
      bool equal = true;
      // The lookup has already matched word 0, so a one-word phrase matches without entering this
      // loop.
      for (std::size_t k = 1; k < phrase.size() && equal; ++k) {
        equal = word(start + k) == phrase[k];
      }
      if (equal) return true;
    }
  }
  return false;
}

// Splits and lower-cases filter_text on every call; to test many texts, keep one PhraseMatcher
// instead.
bool phrase_matches(std::string_view text, std::string_view filter_text) {
  return PhraseMatcher(filter_text).matches(text);
}

}  // namespace halvex::filter
