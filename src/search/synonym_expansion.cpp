// SynonymExpansion.
#include "search/synonym_expansion.hpp"

#include <algorithm>

#include "search/query_analysis.hpp"
#include "text/case_mapping.hpp"

namespace halvex::search {

// Widens a query word into index terms through the synonym sets of one search. The constructor
// drops null lookups, so expand can dereference each one and enabled() is true only when a lookup
// is left.
SynonymExpansion::SynonymExpansion(std::vector<std::shared_ptr<const synonyms::SynonymLookup>> sets,
                                   schema::Language language, std::vector<std::string> dictionaries)
    : sets_(std::move(sets)), language_(language), dictionaries_(std::move(dictionaries)) {
  std::erase(sets_, nullptr);
}

std::vector<std::string> SynonymExpansion::expand(std::string_view word,
                                                  std::string_view term) const {
  std::vector<std::string> out;
  if (sets_.empty()) return out;
  const std::string lowered = text::to_lowercase(word);
  std::string folded;
  std::string normalised;
  const auto take_all = [&](std::string_view key) {
    for (const auto& lookup : sets_) {
      auto it = lookup->find(absl::string_view(key.data(), key.size()));
      if (it == lookup->end()) continue;
      for (const std::string& synonym : it->second) {
        index_term_into(synonym, language_, dictionaries_, folded, normalised);
        // A synonym can normalise to nothing or to the searched term itself; neither adds anything
        // to the search.
        if (normalised.empty() || normalised == term) continue;
        if (std::ranges::find(out, normalised) == out.end()) out.push_back(normalised);
      }
    }
  };
  take_all(lowered);
  // The lower-cased word goes first, so its synonyms lead the result; an equal term would only
  // repeat the lookups.
  if (term != lowered) take_all(term);
  return out;
}

}  // namespace halvex::search
