// Marking and snippet windows.
#include "search/snippet.hpp"

#include <algorithm>
#include <limits>

namespace halvex::search {

// Turns the byte ranges of matched tokens into tagged text. merge_match_ranges leaves the ranges
// sorted and disjoint, and mark_ranges relies on that order to copy the text in one pass from left
// to right. make_snippet picks a window of tokens, shifts the ranges to it and lets mark_ranges
// tag the cut, or the whole text when it is short.
void merge_match_ranges(std::vector<MatchRange>& ranges) {
  if (ranges.empty()) return;
  std::sort(ranges.begin(), ranges.end(),
            [](const MatchRange& a, const MatchRange& b) { return a.start < b.start; });
  std::size_t out = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    // Touching ranges join too: [0,3) and [3,5) become [0,5) and share one pair of tags. The max
    // keeps the longer end when a range lies inside the previous one.
    if (ranges[i].start <= ranges[out].end) {
      ranges[out].end = std::max(ranges[out].end, ranges[i].end);
    } else {
      ranges[++out] = ranges[i];
    }
  }
  ranges.resize(out + 1);
}

std::string mark_ranges(std::string_view text, std::span<const MatchRange> ranges,
                        std::string_view start_tag, std::string_view end_tag) {
  std::string out;
  out.reserve(text.size() + ranges.size() * (start_tag.size() + end_tag.size()));
  std::size_t pos = 0;
  for (const MatchRange& r : ranges) {
    // Clamping to `pos` keeps `start - pos` from wrapping and no byte is copied twice.
    const std::size_t start = std::clamp(r.start, pos, text.size());
    const std::size_t end = std::clamp(r.end, start, text.size());
    out.append(text.substr(pos, start - pos));
    out.append(start_tag);
    out.append(text.substr(start, end - start));
    out.append(end_tag);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string make_snippet(std::string_view text, std::span<const text::TextToken> tokens,
                         std::span<const MatchRange> ranges, std::size_t first_match,
                         std::size_t last_match, const SnippetShape& shape,
                         std::string_view start_tag, std::string_view end_tag) {
  const std::size_t n = tokens.size();
  // The zero test matters when `threshold` is 0: without tokens, the `- 1` below would wrap.
  if (n < shape.threshold || n == 0) return mark_ranges(text, ranges, start_tag, end_tag);
  const std::uint64_t a = shape.affix_tokens;
  const std::size_t first_tok = first_match > a ? first_match - a : 0;
  // last + affix + 1, saturating: a huge affix means "to the end".
  const std::uint64_t after = a >= std::numeric_limits<std::uint64_t>::max() - last_match - 1
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : last_match + a + 1;
  // `after` is exclusive: with 40 tokens, last_match 20 and affix 4 it is 25, so the window ends
  // with token 24.
  const std::size_t last_tok = static_cast<std::size_t>(std::min<std::uint64_t>(n, after) - 1);
  const std::size_t w_start = tokens[first_tok].start_in(text);
  const std::size_t w_end = tokens[last_tok].start_in(text) + tokens[last_tok].text.size();

  std::vector<MatchRange> inside;
  for (const MatchRange& r : ranges) {
    // A range that crosses the window's edge is dropped whole; the others are rebased to the
    // window's first byte.
    if (r.start >= w_start && r.end <= w_end)
      inside.push_back({r.start - w_start, r.end - w_start});
  }
  std::string out;
  if (first_match > a) out += "...";
  out += mark_ranges(text.substr(w_start, w_end - w_start), inside, start_tag, end_tag);
  if (after < n) out += "...";
  return out;
}

}  // namespace halvex::search
