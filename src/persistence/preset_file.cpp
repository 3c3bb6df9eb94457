// presets.json.
#include "persistence/preset_file.hpp"

#include <vector>

#include "common/json_write.hpp"

namespace halvex::persistence {

// Turns presets into file text and back. Saving renders the presets in the order given and hands
// the text to the shared registry writer. Loading collects parsed presets in a staging list, and
// the registry receives that list only after the whole file was read.
std::string presets_file_text(std::span<const search::Preset> presets) {
  common::JsonWriter w(common::JsonStyle::Pretty, 128 * (presets.size() + 1));
  w.begin_array();
  for (const search::Preset& p : presets) search::write_preset(w, p);
  w.end_array();
  return w.take();
}

Status save_presets(const std::filesystem::path& data_dir,
                    std::span<const search::Preset> presets) {
  return save_registry_file(data_dir, kPresetsFile, presets_file_text(presets));
}

Result<RegistryLoad> load_presets(const std::filesystem::path& data_dir,
                                  search::PresetRegistry& registry) {
  std::vector<search::Preset> staged;
  return load_registry_file(
      data_dir, kPresetsFile,
      [&](common::JsonCursor& c) -> Status {
        search::Preset preset;
        if (auto st = search::read_preset(c, preset); !st) return st;
        staged.push_back(std::move(preset));
        // Runs at most once, after the last element, so the staged list can be moved out.
        return {};
      },
      [&] { registry.load(std::move(staged)); });
}

}  // namespace halvex::persistence
