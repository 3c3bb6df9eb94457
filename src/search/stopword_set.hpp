// StopwordSet: a named set of words a search can leave out of its query, and its JSON forms.
//
// Read from an object (id and stopwords required, locale optional; unknown members skipped)
// or the array [id, stopwords, locale]; repeated words collapse. Written as {"id", "stopwords",
// "locale" (only when set)}; the list answer writes each set as a generic map: id, locale,
// stopwords.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::common {
class JsonWriter;
}

namespace halvex::search {

struct StopwordSet {
  std::string id;
  std::vector<std::string> stopwords;  // as sent, each once, in first-seen order
  std::optional<std::string> locale;
  // Every word lower-cased (full Unicode mapping, final sigma), sorted, each once. Not read
  // or written as JSON; filled by rebuild_lowercase.
  std::vector<std::string> lowercase_stopwords;

  void rebuild_lowercase();
  bool operator==(const StopwordSet&) const = default;
};

// Whether `id` must be present: a PUT body may leave it out (absent or null).
enum class StopwordIdRule : bool { Required, Optional };

Status read_stopword_set(common::JsonCursor& cursor, StopwordSet& out,
                         StopwordIdRule id_rule = StopwordIdRule::Required);

// {"id":...,"stopwords":[...],"locale":...}.
void write_stopword_set(common::JsonWriter& w, const StopwordSet& set);
// The generic-map form of the list answer: {"id":...,"locale":...,"stopwords":[...]}.
void write_stopword_set_listed(common::JsonWriter& w, const StopwordSet& set);

}  // namespace halvex::search
