// PresetRegistry.
#include "search/preset_registry.hpp"

#include <algorithm>

namespace halvex::search {
namespace {

// Debian's Abseil keeps its own string_view type: heterogeneous lookups take it.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::optional<Preset> PresetRegistry::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = presets_.find(key(id));
  if (it == presets_.end()) return std::nullopt;
  // The copy is made while the read lock is held, so the caller's preset is unaffected by later
  // changes.
  return it->second;
}

std::vector<Preset> PresetRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<Preset> out;
  out.reserve(presets_.size());
  for (const auto& [id, preset] : presets_) out.push_back(preset);
  return out;
}

Status PresetRegistry::upsert(Preset preset, Persist persist) {
  std::lock_guard write(write_mutex_);
  // list() takes and releases the read lock itself, so it must run before mutex_ is locked below.
  // Holding write_mutex_ keeps other upserts and removes from making this copy stale.
  std::vector<Preset> next = list();
  auto it = std::ranges::find(next, preset.id, &Preset::id);
  if (it != next.end()) {
    *it = preset;
  } else {
    next.push_back(preset);
  }
  // Readers go on during persist, as mutex_ is not held yet. On failure the map is untouched.
  if (auto st = persist(next); !st) return st;
  std::unique_lock lock(mutex_);
  // The key needs its own copy of the id, because the preset is moved into the map as the value.
  std::string id = preset.id;
  presets_.insert_or_assign(std::move(id), std::move(preset));
  return {};
}

Result<bool> PresetRegistry::remove(std::string_view id, Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<Preset> next = list();
  auto it = std::ranges::find(next, id, &Preset::id);
  if (it == next.end()) return false;
  next.erase(it);
  // The map still holds the preset until persist succeeds, so a failed removal leaves it readable.
  if (auto st = persist(next); !st) return fail(st.error());
  std::unique_lock lock(mutex_);
  presets_.erase(key(id));
  return true;
}

void PresetRegistry::load(std::vector<Preset> presets) {
  std::unique_lock lock(mutex_);
  for (Preset& p : presets) {
    std::string id = p.id;
    presets_.insert_or_assign(std::move(id), std::move(p));
  }
}

}  // namespace halvex::search
