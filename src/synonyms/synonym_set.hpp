// SynonymSet and SynonymItem: the records of a named synonym set.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace halvex::synonyms {

// One item of a set. Without `root` it is multi-way (every synonym stands for
// every other); with `root` one-way (the root stands for its synonyms).
// A synonym or root may be a phrase of several words.
struct SynonymItem {
  std::string id;
  std::vector<std::string> synonyms;
  std::optional<std::string> root;
  std::optional<std::string> locale;                         // copied only
  std::optional<std::vector<std::string>> symbols_to_index;  // copied only

  // Deep copy of every member.
  SynonymItem clone() const { return *this; }

  bool operator==(const SynonymItem&) const = default;
};

struct SynonymSet {
  std::string name;
  std::vector<SynonymItem> items;  // in the order the endpoints keep them

  bool operator==(const SynonymSet&) const = default;
};

}  // namespace halvex::synonyms
