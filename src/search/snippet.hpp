// Snippets: marking matched byte ranges of a text and cutting a window of tokens around them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/tokenizer.hpp"

namespace halvex::search {

// Byte offsets [start, end) of one matched token in a text.
struct MatchRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const MatchRange&) const = default;
};

// Sorts ranges by start and joins each range whose start is not after the previous end.
void merge_match_ranges(std::vector<MatchRange>& ranges);

// `text` with each range wrapped in the tags. Ranges are sorted, non-overlapping and inside
// the text. Text and tags are copied byte for byte (nothing is escaped).
std::string mark_ranges(std::string_view text, std::span<const MatchRange> ranges,
                        std::string_view start_tag, std::string_view end_tag);

struct SnippetShape {
  std::uint64_t affix_tokens = 4;
  std::uint64_t threshold = 30;  // texts of fewer tokens are marked whole
};

// The snippet of `text` cut into `tokens`, with merged `ranges` and the positions of the
// first and last matched tokens: the whole text marked when it has fewer than `threshold`
// tokens, else the tokens first - affix .. last + affix marked, with "..." before when tokens
// were left out before it and after when tokens were left out after it.
std::string make_snippet(std::string_view text, std::span<const text::TextToken> tokens,
                         std::span<const MatchRange> ranges, std::size_t first_match,
                         std::size_t last_match, const SnippetShape& shape,
                         std::string_view start_tag, std::string_view end_tag);

}  // namespace halvex::search
