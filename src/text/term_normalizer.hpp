// normalize_next_term: turns the tokens of one text value into index terms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "schema/language.hpp"
#include "text/tokenizer.hpp"

namespace halvex::text {

// One analysed token.
struct AnalyzedTerm {
  std::string term;        // lower-cased, folded, then dictionary root or stem; never empty
  std::string lowercased;  // the token lower-cased only

  bool operator==(const AnalyzedTerm&) const = default;
};

// The term stream of one text value: lower-case (Unicode, final sigma), fold to
// ASCII, then the root from the custom dictionary `stem_dictionary` when it
// exists and holds the folded word, else the Snowball stem of `language` when
// `stem` is on, else the folded word. Tokens whose term comes out empty are
// skipped. The tokens (and the text they view) must outlive the stream.
// A stream is used by one thread; any number of streams run at once.
class TermStream {
 public:
  TermStream(std::span<const TextToken> tokens, bool stem,
             std::optional<std::string_view> stem_dictionary, schema::Language language)
      : tokens_(tokens), stem_(stem), stem_dictionary_(stem_dictionary), language_(language) {}

  // The next term, or nullopt when the tokens are exhausted.
  std::optional<AnalyzedTerm> normalize_next_term();
  // The same into `out`, reusing its buffers; false when exhausted.
  bool normalize_next_term(AnalyzedTerm& out);

 private:
  std::span<const TextToken> tokens_;
  std::size_t next_ = 0;
  bool stem_;
  std::optional<std::string_view> stem_dictionary_;
  schema::Language language_;
  std::string folded_;
};

// The term of one word as the query side computes it: fold, then dictionary
// root, else stem when `stem` is on. May be empty (the word has no term).
std::string analyze_word(std::string_view word, bool stem,
                         std::optional<std::string_view> stem_dictionary,
                         schema::Language language);

}  // namespace halvex::text
