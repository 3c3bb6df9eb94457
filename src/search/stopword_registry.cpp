// StopwordRegistry.
#include "search/stopword_registry.hpp"

#include <algorithm>

namespace halvex::search {
namespace {

// Debian's Abseil keeps its own string_view type: heterogeneous lookups take it.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::optional<StopwordSet> StopwordRegistry::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = sets_.find(key(id));
  if (it == sets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<std::string>> StopwordRegistry::lowercase_words(
    std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = sets_.find(key(id));
  if (it == sets_.end()) return std::nullopt;
  // The return value is copied before `lock` is released, so the caller holds no reference into
  // the map.
  return it->second.lowercase_stopwords;
}

std::vector<StopwordSet> StopwordRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<StopwordSet> out;
  out.reserve(sets_.size());
  for (const auto& [id, set] : sets_) out.push_back(set);
  return out;
}

Status StopwordRegistry::upsert(StopwordSet set, Persist persist) {
  set.rebuild_lowercase();
  // Held from the copy to the publishing, so that no other upsert or remove can slip in between
  // and be lost. `mutex_` is taken exclusively only at the end, which lets readers go on while
  // `persist` runs; list() must finish with its shared lock before that.
  std::lock_guard write(write_mutex_);
  std::vector<StopwordSet> next = list();
  auto it = std::ranges::find(next, set.id, &StopwordSet::id);
  if (it != next.end()) {
    *it = set;
  } else {
    next.push_back(set);
  }
  // A failure returns before `sets_` is touched, so readers keep seeing the old set.
  if (auto st = persist(next); !st) return st;
  std::unique_lock lock(mutex_);
  // The key is copied out first, since `set` is moved from in the same call.
  std::string id = set.id;
  sets_.insert_or_assign(std::move(id), std::move(set));
  return {};
}

Result<bool> StopwordRegistry::remove(std::string_view id, Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<StopwordSet> next = list();
  auto it = std::ranges::find(next, id, &StopwordSet::id);
  if (it == next.end()) return false;
  next.erase(it);
  if (auto st = persist(next); !st) return fail(st.error());
  std::unique_lock lock(mutex_);
  sets_.erase(key(id));
  return true;
}

void StopwordRegistry::load(std::vector<StopwordSet> sets) {
  // Merges into the map: ids already stored but not in `sets` stay.
  std::unique_lock lock(mutex_);
  for (StopwordSet& s : sets) {
    s.rebuild_lowercase();
    std::string id = s.id;
    sets_.insert_or_assign(std::move(id), std::move(s));
  }
}

}  // namespace halvex::search
