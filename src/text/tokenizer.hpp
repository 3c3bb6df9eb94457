// tokenize: splits text into the tokens that are indexed and searched.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace halvex::text {

// One token: a view into the tokenized text (never a copy). A token is a whole
// run of UTF-8 characters, at most kMaxTokenBytes long, holding at least one
// letter or digit. Valid as long as the text it was cut from.
struct TextToken {
  std::string_view text;

  // Byte offset of the token inside `source`, the text it was cut from.
  std::size_t start_in(std::string_view source) const {
    return static_cast<std::size_t>(text.data() - source.data());
  }
};

inline constexpr std::size_t kMaxTokenBytes = 256;

// Splits `text` (UTF-8) into tokens, in text order. A character is a separator
// when listed in `token_separators` or white space; a token character when it is
// a letter or digit, listed in `symbols_to_index`, or a full stop between two
// ASCII digits; anything else separates. Runs longer than 256 bytes and runs
// without a letter or digit are dropped. Case and form are left unchanged.
//
// Pure ASCII input (text and both lists) takes a byte-table path; there the
// vertical tab is not white space: it is a token character when listed in
// `symbols_to_index`. Invalid UTF-8 bytes are separators. Neither path
// allocates anything but the result.
std::vector<TextToken> tokenize(std::string_view text, std::span<const char32_t> symbols_to_index,
                                std::span<const char32_t> token_separators);

// The same, appending to `out` (cleared first) so that its capacity is reused.
void tokenize_into(std::string_view text, std::span<const char32_t> symbols_to_index,
                   std::span<const char32_t> token_separators, std::vector<TextToken>& out);

}  // namespace halvex::text
