// Query analysis and the parsers of the expansion settings.
#include "search/query_analysis.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <charconv>

#include "schema/schema_def.hpp"
#include "stemming/snowball_stemmer.hpp"
#include "stemming/stemming_registry.hpp"
#include "text/ascii_fold.hpp"
#include "text/case_mapping.hpp"
#include "text/tokenizer.hpp"

namespace halvex::search {

namespace {

// The result is a view into the same characters; a piece of nothing but whitespace becomes empty.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The pieces are views into `text`, which must outlive them. There is one more piece than there
// are commas: "a, b," gives "a", "b" and "", and an empty text gives one empty piece.
std::vector<std::string_view> split_trimmed(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.push_back(
        trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> query_dictionaries(const schema::Schema& schema,
                                            std::span<const std::string> query_by) {
  std::vector<std::string> dictionaries;
  // By name, so that a field a scoped key's view hides has no dictionary either.
  for (const std::string& entry : query_by) {
    // An entry that names no field, or a field without a dictionary, is skipped. Each dictionary
    // is kept at its first place, since that order decides which one index_term_into asks first.
    if (const schema::FieldDef* f = schema.field(entry);
        f != nullptr && f->stem_dictionary &&
        std::ranges::find(dictionaries, *f->stem_dictionary) == dictionaries.end()) {
      dictionaries.push_back(*f->stem_dictionary);
    }
  }
  return dictionaries;
}

// Both buffers are cleared before `lowered` is read, so it must not view either of them, and the
// two must be different strings. Callers in a loop can pass the same `folded` again to reuse its
// storage.
void index_term_into(std::string_view lowered, schema::Language language,
                     std::span<const std::string> dictionaries, std::string& folded,
                     std::string& out) {
  folded.clear();
  out.clear();
  text::fold_lowercased_to_ascii(lowered, folded);
  if (folded.empty()) return;
  if (!dictionaries.empty()) {
    stemming::StemmingRegistry& registry = stemming::stemming_registry();
    for (const std::string& id : dictionaries) {
      // The dictionary is asked for the folded word, not the word as typed. The first hit ends the
      // search, so a root is not stemmed afterwards.
      if (registry.lookup_root_into(id, folded, out)) return;
    }
  }
  stemming::stem_word_into(folded, language, out);
}

// Works in two passes: the first turns tokens into terms and drops stop words, the second merges
// equal terms. With English stemming and no dictionary or stop words, "Running shoes run" gives
// "run" (surface "running", more_surfaces "run", prefix_surface "run") and then "shoe".
std::vector<QueryTerm> analyse_query(std::string_view q, const schema::Schema& schema,
                                     std::span<const std::string> query_by,
                                     std::span<const std::string> stopwords) {
  const std::vector<std::string> dictionaries = query_dictionaries(schema, query_by);
  std::vector<QueryTerm> tokens;
  std::string folded;
  for (const text::TextToken& token :
       text::tokenize(q, schema.symbols_to_index, schema.token_separators)) {
    std::string surface = text::to_lowercase(token.text);
    std::string term;
    index_term_into(surface, schema.default_language, dictionaries, folded, term);
    if (term.empty()) continue;
    // A stop word is dropped as written (lower-cased) and as its index term.
    const auto stop = [&](const std::string& w) {
      return std::find(stopwords.begin(), stopwords.end(), w) != stopwords.end();
    };
    // Dropping happens before the last token is chosen, so when `q` ends in a stop word the token
    // before it gets the prefix mark.
    if (!stopwords.empty() && (stop(surface) || stop(term))) continue;
    tokens.push_back({std::move(term), std::move(surface), {}, std::nullopt});
  }
  // A word given again counts once: its tokens merge into the term of its first token.
  std::vector<QueryTerm> terms;
  if (tokens.empty()) return terms;
  // Copied now because the loop below moves the surfaces out of the tokens.
  std::string last_surface = tokens.back().surface;
  absl::flat_hash_map<std::string, std::size_t> place;
  std::size_t last = 0;  // the term of the last token
  for (QueryTerm& token : tokens) {
    // terms.size() is the index push_back is about to fill, so a fresh entry points at its own
    // term. The key is a copy of token.term, which leaves the token whole for the move.
    const auto [it, fresh] = place.try_emplace(token.term, terms.size());
    last = it->second;
    if (fresh) {
      terms.push_back(std::move(token));
      continue;
    }
    QueryTerm& first = terms[last];
    if (token.surface != first.surface &&
        std::ranges::find(first.more_surfaces, token.surface) == first.more_surfaces.end()) {
      first.more_surfaces.push_back(std::move(token.surface));
    }
  }
  // `last` was set by the final token, whose term may stand earlier in the list if it was a
  // repeat.
  terms[last].prefix_surface = std::move(last_surface);
  return terms;
}

std::vector<InfixMode> parse_infix_modes(std::optional<std::string_view> infix) {
  std::vector<InfixMode> modes;
  if (!infix) return modes;
  // Modes keep the positions of the pieces: "always,,fallback" gives Always, Off, Fallback. An
  // absent setting gives no modes, but an empty one gives a single Off.
  for (std::string_view piece : split_trimmed(*infix)) {
    modes.push_back(piece == "fallback" ? InfixMode::Fallback
                    : piece == "always" ? InfixMode::Always
                                        : InfixMode::Off);
  }
  return modes;
}

std::optional<std::uint64_t> parse_drop_limit(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed first; a second one, as in "++5",
  // still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both tests are needed: ec reports a missing number or overflow, while "5x" parses as 5 and is
  // refused only because ptr stops before the end.
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

DropTokensMode split_drop_tokens_mode(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Without a colon the whole text is the name. Later colons stay in the limit part, so "x:3" has
  // limit 3 but "x:3:4" has none.
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, colon)), parse_drop_limit(text.substr(colon + 1))};
}

}  // namespace halvex::search
