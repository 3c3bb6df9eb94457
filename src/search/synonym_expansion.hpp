// SynonymExpansion: the synonym sets one search names, and the widening of a query word by
// them into index terms.
//
// A word is looked up lower-cased, as written in the query and as its index term, in the
// lookup of each named set in order (items in order inside a set; a rooted item widens only
// its root). Each synonym found is then normalised like a query word (folded to ASCII, then a
// dictionary root or stemmed), so that it meets the terms the index holds: "automobile" is
// searched as "automobil" when the collection's language stems it so.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/language.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::schema {
struct Schema;
}

namespace halvex::search {

class SynonymExpansion {
 public:
  // No sets: expansion is off.
  SynonymExpansion() = default;
  // `dictionaries`: the stemming dictionaries of the query's fields, in query_by order.
  SynonymExpansion(std::vector<std::shared_ptr<const synonyms::SynonymLookup>> sets,
                   schema::Language language, std::vector<std::string> dictionaries);

  bool enabled() const { return !sets_.empty(); }

  // The index terms of the synonyms of `word` (its lower-cased text) and of `term` (its index
  // term), each once, in the order found; `term` itself is left out.
  std::vector<std::string> expand(std::string_view word, std::string_view term) const;

 private:
  std::vector<std::shared_ptr<const synonyms::SynonymLookup>> sets_;
  schema::Language language_{};
  std::vector<std::string> dictionaries_;
};

}  // namespace halvex::search
