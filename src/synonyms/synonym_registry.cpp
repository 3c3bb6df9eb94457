// SynonymRegistry. The lookup is rebuilt whole after every change of the sets
// and published as an immutable shared map, so readers take the lookup lock
// only to copy one pointer and never wait for a rebuild.
#include "synonyms/synonym_registry.hpp"

#include <algorithm>
#include <mutex>

#include "text/case_mapping.hpp"

namespace halvex::synonyms {
namespace {

// Stores synonym sets by name, with one lookup per set and one combined lookup over all of them. A
// saved change follows a fixed order: take the write mutex, copy the sets, edit the copy, pass it
// to `persist`, then store the change and rebuild the combined lookup. The per-set lookups change
// under the same lock as the sets, so the two stay in step. The combined one stays as it was until
// rebuild_lookup runs, which callers of put_set, remove_set and replace_sets must see to
// themselves. Set names and item ids match exactly, while the words in lookups are lower-cased.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// A linear scan, which keeps the order in which values were first met.
void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The reference holds only until the next insertion, because a flat_hash_map moves its values when
// it grows. Callers finish one list before asking for another.
std::vector<std::string>& entry(SynonymLookup& lookup, const std::string& k) {
  return lookup.try_emplace(k).first->second;
}

}  // namespace

// Items that share a key add to one list, even across sets, so the order of `sets` shows in the
// order of synonyms.
SynonymLookup build_synonym_lookup(const std::vector<const SynonymSet*>& sets) {
  SynonymLookup lookup;
  std::vector<std::string> lowered;
  for (const SynonymSet* set : sets) {
    for (const SynonymItem& item : set->items) {
      // Multi-way: "TV", "Telly" and "Television" give tv -> [telly, television], telly -> [tv,
      // television] and television -> [tv, telly]. A lone synonym gets a key with an empty list.
      if (!item.root) {
        lowered.clear();
        for (const std::string& s : item.synonyms) lowered.push_back(text::to_lowercase(s));
        for (std::size_t i = 0; i < lowered.size(); ++i) {
          std::vector<std::string>& list = entry(lookup, lowered[i]);
          for (std::size_t j = 0; j < lowered.size(); ++j) {
            if (j != i) append_unique(list, lowered[j]);
          }
        }
      } else {
        // One-way: root "Shoe" with "Sneaker" and "SHOE" gives shoe -> [sneaker]. The root is not
        // listed under itself, and this item adds no key for "sneaker".
        const std::string root = text::to_lowercase(*item.root);
        std::vector<std::string>& list = entry(lookup, root);
        for (const std::string& s : item.synonyms) {
          std::string syn = text::to_lowercase(s);
          if (syn != root) append_unique(list, syn);
        }
      }
    }
  }
  return lookup;
}

// Starting with an empty map instead of null lets synonyms_of use the snapshot without a null
// check.
SynonymRegistry::SynonymRegistry() : lookup_(std::make_shared<const SynonymLookup>()) {}

std::vector<SynonymSet> SynonymRegistry::list_sets() const {
  std::shared_lock lock(sets_mutex_);
  std::vector<SynonymSet> out;
  out.reserve(sets_.size());
  for (const auto& [name, set] : sets_) {
    SynonymSet copy{set.name, {}};
    copy.items.reserve(set.items.size());
    for (const SynonymItem& item : set.items) copy.items.push_back(item.clone());
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<SynonymSet> SynonymRegistry::get_set(std::string_view name) const {
  std::shared_lock lock(sets_mutex_);
  auto it = sets_.find(key(name));
  if (it == sets_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The result owns its strings and keeps no pointer to `set`, so the caller may move the set
// afterwards.
std::shared_ptr<const SynonymLookup> lookup_of(const SynonymSet& set) {
  return std::make_shared<const SynonymLookup>(build_synonym_lookup({&set}));
}

}  // namespace

void SynonymRegistry::put_set(SynonymSet set) {
  auto lookup = lookup_of(set);  // built before the lock
  std::unique_lock lock(sets_mutex_);
  set_lookups_.insert_or_assign(set.name, std::move(lookup));
  // The key needs its own copy because the set, name included, is moved into the map in the next
  // call.
  std::string name = set.name;
  sets_.insert_or_assign(std::move(name), std::move(set));
}

bool SynonymRegistry::remove_set(std::string_view name) {
  std::unique_lock lock(sets_mutex_);
  auto it = sets_.find(key(name));
  if (it == sets_.end()) return false;
  sets_.erase(it);
  set_lookups_.erase(key(name));
  return true;
}

// When two sets share a name, the later one wins.
void SynonymRegistry::replace_sets(std::vector<SynonymSet> sets) {
  absl::flat_hash_map<std::string, SynonymSet> fresh;
  for (SynonymSet& s : sets) {
    std::string name = s.name;
    fresh.insert_or_assign(std::move(name), std::move(s));
  }
  absl::flat_hash_map<std::string, std::shared_ptr<const SynonymLookup>> lookups;
  // Built from `fresh`, after repeated names are settled, so each lookup belongs to the set that
  // was kept.
  for (const auto& [name, set] : fresh) lookups.emplace(name, lookup_of(set));
  std::unique_lock lock(sets_mutex_);
  // The old maps end up in the locals. These were declared before the lock, so they are destroyed
  // after it is released and readers don't wait for that.
  sets_.swap(fresh);
  set_lookups_.swap(lookups);
}

namespace {

// The pointer is into `sets` and holds only until that vector grows or loses elements.
SynonymSet* find_set(std::vector<SynonymSet>& sets, std::string_view name) {
  auto it =
      std::find_if(sets.begin(), sets.end(), [&](const SynonymSet& s) { return s.name == name; });
  return it == sets.end() ? nullptr : &*it;
}

}  // namespace

Status SynonymRegistry::upsert_set(SynonymSet set, Persist persist) {
  std::lock_guard write(write_mutex_);
  // With the write mutex held, no other saving change can come between this copy and the
  // publishing below. `next` receives a copy of `set`, as the original is still needed after
  // `persist`.
  std::vector<SynonymSet> next = list_sets();
  if (SynonymSet* old = find_set(next, set.name)) {
    *old = set;
  } else {
    next.push_back(set);
  }
  if (auto st = persist(next); !st) return st;
  put_set(std::move(set));
  rebuild_lookup();
  return {};
}

Result<bool> SynonymRegistry::delete_set(std::string_view name, Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<SynonymSet> next = list_sets();
  SynonymSet* old = find_set(next, name);
  if (old == nullptr) return false;
  // The pointer difference is the index of the set: 2 for the third one.
  next.erase(next.begin() + (old - next.data()));
  if (auto st = persist(next); !st) return fail(st.error());
  remove_set(name);
  rebuild_lookup();
  return true;
}

Result<bool> SynonymRegistry::upsert_item(std::string_view set_name, SynonymItem item,
                                          Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<SynonymSet> next = list_sets();
  SynonymSet* set = find_set(next, set_name);
  if (set == nullptr) return false;
  // Replacing in place keeps the item's position in the set.
  auto it = std::find_if(set->items.begin(), set->items.end(),
                         [&](const SynonymItem& i) { return i.id == item.id; });
  if (it != set->items.end()) {
    *it = std::move(item);
  } else {
    set->items.push_back(std::move(item));
  }
  if (auto st = persist(next); !st) return fail(st.error());
  // Moving the set out of `next` must wait until `persist` has returned, as `persist` reads that
  // vector.
  put_set(std::move(*set));
  rebuild_lookup();
  return true;
}

Result<bool> SynonymRegistry::delete_item(std::string_view set_name, std::string_view id,
                                          Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<SynonymSet> next = list_sets();
  SynonymSet* set = find_set(next, set_name);
  if (set == nullptr) return false;
  // erase_if returns the number removed, so zero means no such id. Removing the last item leaves
  // an empty set, not a missing one.
  if (std::erase_if(set->items, [&](const SynonymItem& i) { return i.id == id; }) == 0) {
    return false;
  }
  if (auto st = persist(next); !st) return fail(st.error());
  put_set(std::move(*set));
  rebuild_lookup();
  return true;
}

void SynonymRegistry::rebuild_lookup() {
  std::shared_ptr<const SynonymLookup> old;
  {
    // Held from building to publishing: the pointers below refer into `sets_`, and no set can
    // change before the swap, so a slow rebuild can't overwrite a newer lookup with an older one.
    std::shared_lock sets_lock(sets_mutex_);
    std::vector<const SynonymSet*> sets;
    sets.reserve(sets_.size());
    for (const auto& [name, set] : sets_) sets.push_back(&set);
    auto fresh = std::make_shared<const SynonymLookup>(build_synonym_lookup(sets));
    std::unique_lock lookup_lock(lookup_mutex_);
    old = std::exchange(lookup_, std::move(fresh));
  }
  // `old` is released here, outside both locks.
}

std::shared_ptr<const SynonymLookup> SynonymRegistry::lookup() const {
  // Copying the pointer needs the lock because rebuild_lookup may be replacing it; the map behind
  // it is never modified.
  std::shared_lock lock(lookup_mutex_);
  return lookup_;
}

std::shared_ptr<const SynonymLookup> SynonymRegistry::set_lookup(std::string_view name) const {
  // The per-set lookups are guarded by the sets' lock, not by the lookup lock.
  std::shared_lock lock(sets_mutex_);
  auto it = set_lookups_.find(key(name));
  return it == set_lookups_.end() ? nullptr : it->second;
}

std::vector<std::string> SynonymRegistry::synonyms_of(std::string_view k) const {
  // The snapshot keeps the map alive while the list is copied, even if a rebuild replaces it
  // meanwhile. `k` is not lower-cased here, so "TV" does not find the key "tv".
  std::shared_ptr<const SynonymLookup> snapshot = lookup();
  auto it = snapshot->find(key(k));
  if (it == snapshot->end()) return {};
  return it->second;
}

}  // namespace halvex::synonyms
