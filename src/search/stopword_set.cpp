// StopwordSet: reading, writing, lower-casing.
#include "search/stopword_set.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "common/json_write.hpp"
#include "text/case_mapping.hpp"

namespace halvex::search {
namespace {

// Reads a stop-word set from JSON, writes it in two member orders and derives its lower-cased word
// list. The positions of the members in these shapes are the indexes the reading callback switches
// on, so the two must change together. Reading fills the words as sent but not the lower-cased
// list, so rebuild_lowercase has to run before that list is used.
const common::RecordShape& stopword_shape(StopwordIdRule rule) {
  static const common::RecordShape required(
      "StopwordSet", {{"id", true, true}, {"stopwords", true, true}, {"locale", false, true}});
  static const common::RecordShape optional(
      "StopwordSet", {{"id", false, true}, {"stopwords", true, true}, {"locale", false, true}});
  return rule == StopwordIdRule::Required ? required : optional;
}

void write_words(common::JsonWriter& w, const std::vector<std::string>& words) {
  w.key("stopwords");
  w.begin_array();
  for (const std::string& s : words) w.string(s);
  w.end_array();
}

}  // namespace

void StopwordSet::rebuild_lowercase() {
  std::vector<std::string> lowered;
  lowered.reserve(stopwords.size());
  for (const std::string& s : stopwords) lowered.push_back(text::to_lowercase(s));
  // Sorting comes first because std::unique drops only adjacent repeats: "The", "the", "A" become
  // "a", "the".
  std::ranges::sort(lowered);
  lowered.erase(std::unique(lowered.begin(), lowered.end()), lowered.end());
  lowercase_stopwords = std::move(lowered);
}

Status read_stopword_set(common::JsonCursor& cursor, StopwordSet& out, StopwordIdRule id_rule) {
  return cursor.read_record(stopword_shape(id_rule),
                            [&](common::JsonCursor& m, std::size_t i) -> Status {
                              switch (i) {
                                case 0:
                                  // A null id counts as left out and keeps whatever `out.id`
                                  // already holds.
                                  if (id_rule == StopwordIdRule::Optional && m.take_null())
                                    return {};
                                  return m.read_string(out.id);
                                case 1: {
                                  // Read into a local list, so a failure here leaves
                                  // `out.stopwords` unchanged.
                                  std::vector<std::string> words;
                                  if (auto st = m.read_string_list(words); !st) return st;
                                  // Holds views into `words`, which is why the words are copied to
                                  // `out` and not moved. The comparison is exact: "The" and "the"
                                  // both stay.
                                  absl::flat_hash_set<absl::string_view> seen;
                                  seen.reserve(words.size());
                                  out.stopwords.clear();
                                  for (const std::string& w : words) {
                                    if (seen.insert(absl::string_view(w.data(), w.size())).second)
                                      out.stopwords.push_back(w);
                                  }
                                  return {};
                                }
                                default:
                                  return m.read_opt_string(out.locale);
                              }
                            });
}

void write_stopword_set(common::JsonWriter& w, const StopwordSet& set) {
  w.begin_object();
  w.member_string("id", set.id);
  write_words(w, set.stopwords);
  if (set.locale) w.member_string("locale", *set.locale);
  w.end_object();
}

void write_stopword_set_listed(common::JsonWriter& w, const StopwordSet& set) {
  w.begin_object();
  w.member_string("id", set.id);
  // The locale comes before the words here, unlike in write_stopword_set.
  if (set.locale) w.member_string("locale", *set.locale);
  write_words(w, set.stopwords);
  w.end_object();
}

}  // namespace halvex::search
