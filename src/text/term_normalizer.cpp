// normalize_next_term and the matching single-word analysis of the query side.
#include "text/term_normalizer.hpp"

#include "stemming/snowball_stemmer.hpp"
#include "stemming/stemming_registry.hpp"
#include "text/ascii_fold.hpp"
#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

namespace halvex::text {
namespace {

// Writes the term of an already folded word into `term`.
void term_of_folded(std::string_view folded, bool stem,
                    std::optional<std::string_view> stem_dictionary, schema::Language language,
                    std::string& term) {
  // A dictionary hit returns at once, so a root is never stemmed on top; a miss, or no dictionary
  // name at all, goes on to the stem or the plain folded word.
  if (stem_dictionary) {
    stemming::StemmingRegistry& registry = stemming::stemming_registry();
    if (registry.lookup_root_into(*stem_dictionary, folded, term)) return;
  }
  if (stem) {
    stemming::stem_word_into(folded, language, term);
  } else {
    term.assign(folded);
  }
}

}  // namespace

bool TermStream::normalize_next_term(AnalyzedTerm& out) {
  // The cursor moves on before the token is analysed, so a token with an empty term is passed for
  // good and a later call resumes after it.
  while (next_ < tokens_.size()) {
    const std::string_view token = tokens_[next_++].text;
    out.lowercased.clear();
    append_lowercase(token, out.lowercased);
    // This views either `out.lowercased` or `folded_`, and the result goes to `out.term`, a
    // separate string. Neither viewed buffer may change before term_of_folded returns.
    std::string_view folded;
    if (is_ascii(out.lowercased)) {
      folded = out.lowercased;  // already its own fold
    } else {
      folded_.clear();
      fold_lowercased_to_ascii(out.lowercased, folded_);
      folded = folded_;
    }
    term_of_folded(folded, stem_, stem_dictionary_, language_, out.term);
    if (!out.term.empty()) return true;
  }
  return false;
}

std::optional<AnalyzedTerm> TermStream::normalize_next_term() {
  AnalyzedTerm term;
  if (!normalize_next_term(term)) return std::nullopt;
  return term;
}

std::string analyze_word(std::string_view word, bool stem,
                         std::optional<std::string_view> stem_dictionary,
                         schema::Language language) {
  std::string folded;
  // No lower-cased copy is kept here, unlike in the stream, because only the term is returned.
  fold_to_ascii(word, folded);
  std::string term;
  term_of_folded(folded, stem, stem_dictionary, language, term);
  return term;
}

}  // namespace halvex::text
