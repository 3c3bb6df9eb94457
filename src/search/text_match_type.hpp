// TextMatchType: how the scores of a document's query fields fold into one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace halvex::search {

enum class TextMatchType : std::uint8_t { MaxScore, MaxWeight, SumScore };

// Absent gives MaxScore; "max_score", "max_weight" and "sum_score" (exact bytes) select their
// kind; anything else fails with ErrorKind::BadRequest and the user-facing message.
Result<TextMatchType> parse_text_match_type(std::optional<std::string_view> text);

std::string_view text_match_type_name(TextMatchType type);

}  // namespace halvex::search
