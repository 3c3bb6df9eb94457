// stopwords.json.
#include "persistence/stopword_file.hpp"

#include <vector>

#include "common/json_write.hpp"

namespace halvex::persistence {

std::string stopwords_file_text(std::span<const search::StopwordSet> sets) {
  // One share of 128 per set plus one spare keeps the size argument above zero: 2 sets give 384,
  // an empty list gives 128.
  common::JsonWriter w(common::JsonStyle::Pretty, 128 * (sets.size() + 1));
  w.begin_array();
  for (const search::StopwordSet& s : sets) search::write_stopword_set(w, s);
  w.end_array();
  return w.take();
}

Status save_stopwords(const std::filesystem::path& data_dir,
                      std::span<const search::StopwordSet> sets) {
  return save_registry_file(data_dir, kStopwordsFile, stopwords_file_text(sets));
}

Result<RegistryLoad> load_stopwords(const std::filesystem::path& data_dir,
                                    search::StopwordRegistry& registry) {
  // Sets wait here until the file has been read, so a parse error leaves the registry as it was.
  // The second callback moves the whole list into the registry in one call, which empties it: that
  // callback is good for a single run.
  std::vector<search::StopwordSet> staged;
  return load_registry_file(
      data_dir, kStopwordsFile,
      [&](common::JsonCursor& c) -> Status {
        search::StopwordSet set;
        if (auto st = search::read_stopword_set(c, set); !st) return st;
        staged.push_back(std::move(set));
        return {};
      },
      [&] { registry.load(std::move(staged)); });
}

}  // namespace halvex::persistence
