// OverlayWords: query terms against the index terms and folded forms of overlay text.
#include "collection/overlay_words.hpp"

#include "schema/schema_def.hpp"
#include "search/search_request.hpp"
#include "text/ascii_fold.hpp"
#include "text/utf8.hpp"

namespace halvex::collection {

OverlayWords::OverlayWords(const schema::Schema& schema, const search::SearchRequest& request)
    : schema_(schema) {
  // Leaves `terms_` empty, so empty() is true and count_in returns 0 for every text.
  if (request.q.empty() || request.q == "*") return;
  terms_ = search::analyse_query(request.q, schema, request.query_by, {});
  found_.resize(terms_.size());
}

std::size_t OverlayWords::count_in(std::string_view text, const schema::FieldDef& field,
                                   schema::Language language, search::PhaseDeadline& deadline) {
  if (terms_.empty()) return 0;
  text::tokenize_into(text, schema_.symbols_to_index, schema_.token_separators, tokens_);
  const std::optional<std::string_view> dictionary =
      field.stem_dictionary ? std::optional<std::string_view>(*field.stem_dictionary)
                            : std::nullopt;
  // Clears the flags left by the previous text; `terms_` does not change between calls.
  found_.assign(terms_.size(), false);
  std::size_t count = 0;
  for (const text::TextToken& token : tokens_) {
    if (deadline.passed()) return count;
    // One token at a time, as the index builder reads them.
    text::TermStream stream(std::span<const text::TextToken>(&token, 1), field.stem, dictionary,
                            language);
    if (!stream.normalize_next_term(analyzed_)) continue;
    // Plain ASCII needs no folding and is viewed in place. The view points into scratch that the
    // next token overwrites, so it must not be kept beyond this step.
    std::string_view folded = analyzed_.lowercased;
    if (!text::is_ascii(folded)) {
      folded_.clear();
      text::fold_lowercased_to_ascii(analyzed_.lowercased, folded_);
      folded = folded_;
    }
    // One word can satisfy several terms, but each term counts once per text. With terms "cat" and
    // "at", the indexed word "cat" alone gives 2.
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      if (found_[i]) continue;
      const std::string& term = terms_[i].term;
      if (analyzed_.term.find(term) != std::string::npos ||
          folded.find(term) != std::string_view::npos) {
        found_[i] = true;
        // Once all terms are found, further words cannot raise the count.
        if (++count == terms_.size()) return count;
      }
    }
  }
  return count;
}

}  // namespace halvex::collection
