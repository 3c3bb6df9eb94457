// OverlayWords: the words of `q` read as the index reads them, looked for in overlay text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/field_def.hpp"
#include "schema/language.hpp"
#include "search/query_analysis.hpp"
#include "search/query_deadline.hpp"
#include "text/term_normalizer.hpp"
#include "text/tokenizer.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::search {
struct SearchRequest;
}

namespace halvex::collection {

// The terms of a request's `q` as the index looks them up (search::analyse_query: folded to
// ASCII, then a dictionary root or the stem, each index term once whatever forms give it), and
// their search in the text of overlay documents. A text holds a term when one of its words,
// read as the index reads that field for the document's language, has the term as its index
// term, or holds the term inside that index term or inside its own folded form (the overlay's
// substring match, which stands in for the index's prefixes). Forms of one term therefore find
// the same texts. One instance serves one search on one thread.
class OverlayWords {
 public:
  OverlayWords(const schema::Schema& schema, const search::SearchRequest& request);

  bool empty() const { return terms_.empty(); }
  std::size_t size() const { return terms_.size(); }

  // How many of the terms `text` of `field` holds, for a document in `language`. Stops early
  // (the count so far) once `deadline` has passed, read as the words are.
  std::size_t count_in(std::string_view text, const schema::FieldDef& field,
                       schema::Language language, search::PhaseDeadline& deadline);

 private:
  const schema::Schema& schema_;
  std::vector<search::QueryTerm> terms_;
  // Scratch reused across texts.
  std::vector<text::TextToken> tokens_;
  text::AnalyzedTerm analyzed_;
  std::string folded_;
  std::vector<bool> found_;
};

}  // namespace halvex::collection
