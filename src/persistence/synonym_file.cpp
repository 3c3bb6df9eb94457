// synonyms.json.
#include "persistence/synonym_file.hpp"

#include <vector>

#include "common/json_write.hpp"
#include "synonyms/synonym_json.hpp"

namespace halvex::persistence {

// Serialises synonym sets through a JsonWriter and hands the text to the shared registry-file
// helpers for saving. Loading runs the other way in two stages: one callback reads a set at a time
// into a staging vector, and a closing callback moves that vector into the registry.
std::string synonyms_file_text(std::span<const synonyms::SynonymSet> sets) {
  common::JsonWriter w(common::JsonStyle::Pretty, 256 * (sets.size() + 1));
  w.begin_array();
  for (const synonyms::SynonymSet& s : sets) synonyms::write_synonym_set(w, s);
  w.end_array();
  return w.take();
}

Status save_synonym_sets(const std::filesystem::path& data_dir,
                         std::span<const synonyms::SynonymSet> sets) {
  return save_registry_file(data_dir, kSynonymsFile, synonyms_file_text(sets));
}

Result<RegistryLoad> load_synonym_sets(const std::filesystem::path& data_dir,
                                       synonyms::SynonymRegistry& registry) {
  // The per-set callback fills only this vector, so a set that fails to read returns its error
  // without having touched the registry.
  std::vector<synonyms::SynonymSet> staged;
  return load_registry_file(
      data_dir, kSynonymsFile,
      [&](common::JsonCursor& c) -> Status {
        synonyms::SynonymSet set;
        if (auto st = synonyms::read_synonym_set(c, set); !st) return st;
        staged.push_back(std::move(set));
        return {};
      },
      [&] {
        // An array with no sets leaves the registry's present contents and lookup as they are.
        if (staged.empty()) return;
        registry.replace_sets(std::move(staged));
        registry.rebuild_lookup();
      });
}

}  // namespace halvex::persistence
