// PresetRegistry: presets by id, behind one reader-writer lock, with serialised changes.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "search/preset.hpp"

namespace halvex::search {

// Every member may be called from any thread. Readers take the read lock only while they
// copy. A change runs under the write mutex (one change at a time): it hands the registry as
// it will be to `persist`, and only when that succeeds publishes the change, so a reader never
// sees a preset the file lacks.
class PresetRegistry {
 public:
  using Persist = common::FunctionRef<Status(const std::vector<Preset>& next)>;

  // A copy of the preset of exactly this id, or none.
  std::optional<Preset> get(std::string_view id) const;
  // Copies of every preset, in the map's iteration order.
  std::vector<Preset> list() const;

  // Stores `preset` under its id, replacing one stored there.
  Status upsert(Preset preset, Persist persist);
  // Removes the preset `id`: false when there is none (nothing persisted).
  Result<bool> remove(std::string_view id, Persist persist);
  // Start-up: stores every preset in order (a later one of an id replaces an earlier one).
  void load(std::vector<Preset> presets);

 private:
  mutable std::shared_mutex mutex_;
  absl::flat_hash_map<std::string, Preset> presets_;
  std::mutex write_mutex_;
};

}  // namespace halvex::search
