// The stop words of one search.
#include "search/stopword_lookup.hpp"

#include <memory>

namespace halvex::search {

// Binds a search to the stop words its request names, or returns an empty lookup when it names
// none.
StopwordLookup make_stopword_lookup(const StopwordRegistry& registry,
                                    const SearchRequest& request) {
  if (!request.stopwords) return {};
  auto words = std::make_shared<const std::optional<std::vector<std::string>>>(
      registry.lowercase_words(*request.stopwords));
  // Copies of the lambda share one word list.
  return [words](std::string_view) { return *words; };
}

}  // namespace halvex::search
