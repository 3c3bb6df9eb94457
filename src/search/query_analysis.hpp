// Query analysis: `q` -> query terms (tokenize, fold, stem or dictionary root, stop words),
// synonym expansion and the small parsers of the expansion settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "synonyms/synonym_set.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

struct QueryTerm {
  std::string term;     // the index term: folded, then stemmed or a dictionary root
  std::string surface;  // the token of `q` it came from, lower-cased (not folded)
  bool operator==(const QueryTerm&) const = default;
};

// The terms of `q` in token order, duplicates kept. `query_by` are the raw entries (an entry
// naming a field with a stem_dictionary makes that dictionary apply); terms equal to a word
// of `stopwords` are dropped.
std::vector<QueryTerm> analyse_query(std::string_view q, const schema::Schema& schema,
                                     std::span<const std::string> query_by,
                                     std::span<const std::string> stopwords);

// The synonyms of `term` (lower-cased first) in `sets`, in item order, each once. An item
// with a root expands only its root; one without expands each member to the others.
std::vector<std::string> expand_synonyms(std::string_view term,
                                         std::span<const synonyms::SynonymSet> sets);

enum class InfixMode : std::uint8_t { Off = 0, Fallback = 1, Always = 2 };

// `infix` split at ',' and trimmed: "fallback", "always", anything else Off.
std::vector<InfixMode> parse_infix_modes(std::optional<std::string_view> infix);

// `drop_tokens_mode` split at its first ':' into the mode name and the limit (nullopt: no
// limit, also when the part after ':' does not parse).
struct DropTokensMode {
  std::string name;
  std::optional<std::uint64_t> limit;
};
DropTokensMode split_drop_tokens_mode(std::string_view text);
// Unsigned decimal with an optional leading '+'; nullopt otherwise or on overflow.
std::optional<std::uint64_t> parse_drop_limit(std::string_view text);

// Pieces of `text` split at ',', trimmed of spaces and tabs (empty pieces kept).
std::vector<std::string_view> split_trimmed(std::string_view text);

}  // namespace halvex::search
