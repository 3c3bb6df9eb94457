// Query analysis: `q` -> query terms (tokenize, fold, stem or dictionary root, stop words),
// synonym expansion and the small parsers of the expansion settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/language.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

struct QueryTerm {
  std::string term;     // the index term: folded, then stemmed or a dictionary root
  std::string surface;  // the first token of `q` it came from, lower-cased (not folded)
  // The other tokens of `q` with the same index term, each once, in `q` order.
  std::vector<std::string> more_surfaces;
  // The last token of `q` (lower-cased) when it gave this term: the word whose prefix
  // completions widen the term.
  std::optional<std::string> prefix_surface;
  bool operator==(const QueryTerm&) const = default;
};

// The terms of `q`, each index term once, at the place of its first token. `query_by` are the
// raw entries (an entry naming a field with a stem_dictionary makes that dictionary apply); a
// word found in `stopwords` (lower-cased, or as its index term) is dropped. The last token
// left marks its term for prefix completion, wherever that term stands.
std::vector<QueryTerm> analyse_query(std::string_view q, const schema::Schema& schema,
                                     std::span<const std::string> query_by,
                                     std::span<const std::string> stopwords);

// The stemming dictionaries of the fields that `query_by` names, in its order.
std::vector<std::string> query_dictionaries(const schema::Schema& schema,
                                            std::span<const std::string> query_by);

// The index term of one lower-cased word: folded to ASCII, then the root of the first of
// `dictionaries` that holds it, else its stem in `language`. Empty when nothing is left after
// folding. `folded` is scratch space.
void index_term_into(std::string_view lowered, schema::Language language,
                     std::span<const std::string> dictionaries, std::string& folded,
                     std::string& out);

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
