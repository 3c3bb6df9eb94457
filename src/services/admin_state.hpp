// AdminState: the registries of presets, stop-word sets, synonym sets and curation sets that
// the admin handlers change and searches read, and the generation of those settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace halvex::search {
class CurationRegistry;
class PresetRegistry;
class StopwordRegistry;
}  // namespace halvex::search

namespace halvex::synonyms {
class SynonymRegistry;
}

namespace halvex::services {

struct AdminState {
  std::shared_ptr<search::PresetRegistry> presets;
  std::shared_ptr<search::StopwordRegistry> stopwords;
  std::shared_ptr<synonyms::SynonymRegistry> synonyms;
  std::shared_ptr<search::CurationRegistry> curation_sets;
  // Where the registry files live; none: nothing is written (tests).
  std::optional<std::filesystem::path> data_dir;
  // Bumped after every published change of these registries or of the stemming
  // dictionaries. Part of the search cache's key, so a cached answer never outlives a
  // setting it was computed with.
  std::atomic<std::uint64_t> settings_generation{0};

  void settings_changed() { settings_generation.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t generation() const { return settings_generation.load(std::memory_order_acquire); }
};

}  // namespace halvex::services
