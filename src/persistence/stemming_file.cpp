// stemming_dictionaries.json.
#include "persistence/stemming_file.hpp"

#include <vector>

#include "common/json_write.hpp"
#include "stemming/dictionary_json.hpp"

namespace halvex::persistence {

std::string stemming_file_text(std::span<const stemming::StemmingDictionary> dictionaries) {
  // The size argument grows with the list and stays above zero for an empty one: 3 dictionaries
  // give 256 * 4 = 1024, none gives 256.
  common::JsonWriter w(common::JsonStyle::Pretty, 256 * (dictionaries.size() + 1));
  w.begin_array();
  for (const auto& d : dictionaries) stemming::write_stemming_dictionary(w, d);
  w.end_array();
  return w.take();
}

Status save_stemming_dictionaries(const std::filesystem::path& data_dir,
                                  std::span<const stemming::StemmingDictionary> dictionaries) {
  return save_registry_file(data_dir, kStemmingDictionariesFile, stemming_file_text(dictionaries));
}

Result<RegistryLoad> load_stemming_dictionaries(const std::filesystem::path& data_dir,
                                                stemming::StemmingRegistry& registry) {
  // Entries collect here while the file is being read, and the registry is touched only by the
  // second callback, so a bad entry late in the file cannot leave the earlier ones applied. Both
  // callbacks capture locals by reference and must run before this function returns.
  std::vector<stemming::StemmingDictionary> staged;
  return load_registry_file(
      data_dir, kStemmingDictionariesFile,
      [&](common::JsonCursor& c) -> Status {
        stemming::StemmingDictionary d;
        // An error leaves before the push, so a half-read dictionary never reaches the staged
        // list.
        if (auto st = stemming::read_stemming_dictionary(c, d); !st) return st;
        staged.push_back(std::move(d));
        return {};
      },
      [&] {
        for (const auto& d : staged) registry.replace_dictionary(d.id, d.words);
      });
}

}  // namespace halvex::persistence
