// Parsing of `text_match_type`.
#include "search/text_match_type.hpp"

#include <fmt/format.h>

namespace halvex::search {

// Maps text_match_type between its request text and the enum, one spelling per kind. Comparisons
// are case-sensitive, so an empty text fails like an unknown one, and the message quotes it.
Result<TextMatchType> parse_text_match_type(std::optional<std::string_view> text) {
  if (!text || *text == "max_score") return TextMatchType::MaxScore;
  if (*text == "max_weight") return TextMatchType::MaxWeight;
  if (*text == "sum_score") return TextMatchType::SumScore;
  return fail(ErrorKind::BadRequest,
              fmt::format("Invalid text_match_type: `{}`. Expected `max_score`, `max_weight`, "
                          "or `sum_score`.",
                          *text));
}

std::string_view text_match_type_name(TextMatchType type) {
  switch (type) {
    case TextMatchType::MaxScore:
      return "max_score";
    case TextMatchType::MaxWeight:
      return "max_weight";
    case TextMatchType::SumScore:
      return "sum_score";
  }
  // Reached only by a value outside the three enumerators; it reads as the parser's default.
  return "max_score";
}

}  // namespace halvex::search
