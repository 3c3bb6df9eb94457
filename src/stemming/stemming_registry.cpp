// StemmingRegistry: the process-wide custom stemming dictionaries.
#include "stemming/stemming_registry.hpp"

#include <algorithm>
#include <mutex>

namespace halvex::stemming {
namespace {

// Debian's Abseil keeps its own string_view type: heterogeneous lookups take it.
absl::string_view key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

std::optional<std::string> StemmingRegistry::lookup_root(std::string_view id,
                                                         std::string_view word) const {
  // A thin wrapper over lookup_root_into, so both forms follow the same locking and the same rule
  // for absent ids and words.
  std::string root;
  if (!lookup_root_into(id, word, root)) return std::nullopt;
  return root;
}

bool StemmingRegistry::lookup_root_into(std::string_view id, std::string_view word,
                                        std::string& out) const {
  // Held until the root has been copied, since `dict` and `entry` point into maps that an import
  // may rehash.
  std::shared_lock lock(mutex_);
  auto dict = dictionaries_.find(key(id));
  if (dict == dictionaries_.end()) return false;
  auto entry = dict->second.find(key(word));
  if (entry == dict->second.end()) return false;
  out.assign(entry->second);
  return true;
}

// An empty batch for a new id still creates an empty dictionary. With pairs (mice, mouse) then
// (mice, mus), "mice" ends as "mus".
void StemmingRegistry::import_words(std::string_view id, std::span<const WordRoot> pairs) {
  std::unique_lock lock(mutex_);
  auto it = dictionaries_.find(key(id));
  if (it == dictionaries_.end()) it = dictionaries_.emplace(std::string(id), Dictionary{}).first;
  Dictionary& dict = it->second;
  for (const auto& [word, root] : pairs) dict.insert_or_assign(word, root);
}

// Works on a copy of all dictionaries and touches the live ones last. The write mutex is separate
// from the readers' lock, so lookups go on while `persist` runs; `persist` must not call this
// overload again, as the mutex is not recursive.
Status StemmingRegistry::import_words(std::string_view id, std::span<const WordRoot> pairs,
                                      Persist persist) {
  std::lock_guard write(write_mutex_);
  std::vector<StemmingDictionary> next = all_dictionaries();
  // Binary search relies on all_dictionaries returning its entries sorted by id.
  auto it =
      std::lower_bound(next.begin(), next.end(), id,
                       [](const StemmingDictionary& d, std::string_view k) { return d.id < k; });
  // The insertion point keeps the order: with "de" and "fr" present, "en" goes in before "fr".
  if (it == next.end() || it->id != id)
    it = next.insert(it, StemmingDictionary{std::string(id), {}});
  // Passing through a map lets a new pair replace an old root instead of adding a second entry for
  // the word. The map has no useful order, so the words are sorted again below.
  Dictionary merged(it->words.begin(), it->words.end());
  for (const auto& [word, root] : pairs) merged.insert_or_assign(word, root);
  it->words.assign(merged.begin(), merged.end());
  std::sort(it->words.begin(), it->words.end(),
            [](const WordRoot& a, const WordRoot& b) { return a.first < b.first; });
  if (auto st = persist(next); !st) return st;
  // Applies the same pairs to the live dictionary through the overload without `persist`, which
  // takes the readers' lock itself.
  import_words(id, pairs);
  return {};
}

// The lock is taken once for the ids and again for each dictionary, so an import may land between
// two copies.
std::vector<StemmingDictionary> StemmingRegistry::all_dictionaries() const {
  std::vector<StemmingDictionary> out;
  for (const std::string& id : dictionary_ids()) {
    if (auto d = dictionary_words(id)) out.push_back(std::move(*d));
  }
  return out;
}

void StemmingRegistry::replace_dictionary(std::string_view id, std::span<const WordRoot> pairs) {
  // Built outside the lock; only the swap is exclusive.
  Dictionary fresh;
  // An upper bound, as pairs that repeat a word share one entry.
  fresh.reserve(pairs.size());
  for (const auto& [word, root] : pairs) fresh.insert_or_assign(word, root);
  std::unique_lock lock(mutex_);
  auto it = dictionaries_.find(key(id));
  if (it == dictionaries_.end()) {
    dictionaries_.emplace(std::string(id), std::move(fresh));
  } else {
    it->second = std::move(fresh);
  }
}

std::vector<std::string> StemmingRegistry::dictionary_ids() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    ids.reserve(dictionaries_.size());
    for (const auto& [id, dict] : dictionaries_) ids.push_back(id);
  }
  // Sorting needs only the local copy, so it runs after the lock is released.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<StemmingDictionary> StemmingRegistry::dictionary_words(std::string_view id) const {
  StemmingDictionary out;
  {
    std::shared_lock lock(mutex_);
    auto dict = dictionaries_.find(key(id));
    if (dict == dictionaries_.end()) return std::nullopt;
    out.id = dict->first;
    out.words.assign(dict->second.begin(), dict->second.end());
  }
  // Words are unique within a dictionary, so comparing the word alone gives one fixed order.
  std::sort(out.words.begin(), out.words.end(),
            [](const WordRoot& a, const WordRoot& b) { return a.first < b.first; });
  return out;
}

StemmingRegistry& stemming_registry() {
  // Leaked on purpose: build threads may still read it during static destruction.
  static StemmingRegistry* const registry = new StemmingRegistry();
  return *registry;
}

void init_stemming_registry() { (void)stemming_registry(); }

std::vector<std::string> stemming_dictionary_ids() { return stemming_registry().dictionary_ids(); }

std::optional<StemmingDictionary> stemming_dictionary_words(std::string_view id) {
  return stemming_registry().dictionary_words(id);
}

}  // namespace halvex::stemming
