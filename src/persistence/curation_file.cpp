// curation_sets.json.
#include "persistence/curation_file.hpp"

#include <vector>

#include "common/json_write.hpp"
#include "search/curation_json.hpp"

namespace halvex::persistence {

std::string curation_sets_file_text(std::span<const search::CurationSet* const> sets) {
  // Sets and items both count towards the size passed to the writer: two sets with three items
  // between them give 128 * (2 + 3 + 1) = 768.
  std::size_t items = 0;
  for (const search::CurationSet* s : sets) items += s->items.size();
  common::JsonWriter w(common::JsonStyle::Pretty, 128 * (sets.size() + items + 1));
  w.begin_array();
  for (const search::CurationSet* s : sets) search::write_curation_set(w, *s);
  w.end_array();
  return w.take();
}

Status save_curation_sets(const std::filesystem::path& data_dir,
                          std::span<const search::CurationSet* const> sets) {
  return save_registry_file(data_dir, kCurationSetsFile, curation_sets_file_text(sets));
}

Result<RegistryLoad> load_curation_sets(const std::filesystem::path& data_dir,
                                        search::CurationRegistry& registry) {
  // Sets are parsed into `staged` first and given to the registry in one call from the last
  // callback. A set that fails to parse returns its error before that, so the registry is not
  // changed by the sets read ahead of it.
  std::vector<search::CurationSet> staged;
  return load_registry_file(
      data_dir, kCurationSetsFile,
      [&](common::JsonCursor& c) -> Status {
        search::CurationSet set;
        if (auto st = search::read_curation_set(c, set); !st) return st;
        staged.push_back(std::move(set));
        return {};
      },
      [&] { registry.load(std::move(staged)); });
}

}  // namespace halvex::persistence
