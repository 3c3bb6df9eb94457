// SynonymRegistry: the synonym sets by name and the lookup derived from them.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "synonyms/synonym_set.hpp"

namespace halvex::synonyms {

// Lower-cased word or phrase -> its lower-cased synonyms (no duplicates, in the
// order first met). A phrase is one key, compared whole.
using SynonymLookup = absl::flat_hash_map<std::string, std::vector<std::string>>;

// Two reader-writer locks: one for the sets, one for the lookup; when both are
// held, sets come first. Writers of sets release their lock before calling
// rebuild_lookup, which takes the sets' read lock itself. Every member may be
// called from any thread.
class SynonymRegistry {
 public:
  SynonymRegistry();
  SynonymRegistry(const SynonymRegistry&) = delete;
  SynonymRegistry& operator=(const SynonymRegistry&) = delete;

  // Deep copies of every set, in no defined order.
  std::vector<SynonymSet> list_sets() const;
  // A copy of the set of exactly that name, or nullopt.
  std::optional<SynonymSet> get_set(std::string_view name) const;

  // Creates or replaces the set named `set.name`. Does not rebuild the lookup.
  void put_set(SynonymSet set);
  // Removes a set; false when there was none. Does not rebuild the lookup.
  bool remove_set(std::string_view name);
  // Replaces every set at once (start-up load). Does not rebuild the lookup.
  void replace_sets(std::vector<SynonymSet> sets);

  // Changes that are saved before they are published. Each runs under the write mutex (one
  // change at a time), hands every set as it will be to `persist`, and only when that
  // succeeds changes the sets and rebuilds the lookup; a failure changes nothing.
  using Persist = common::FunctionRef<Status(const std::vector<SynonymSet>& next)>;
  // Creates or replaces the set named `set.name` whole.
  Status upsert_set(SynonymSet set, Persist persist);
  // Removes the set: false when there is none (nothing persisted).
  Result<bool> delete_set(std::string_view name, Persist persist);
  // Replaces the first item of the set whose id is `item.id` in place, else appends it:
  // false when there is no such set (nothing persisted).
  Result<bool> upsert_item(std::string_view set_name, SynonymItem item, Persist persist);
  // Removes every item of the set whose id is `id`: false when the set is missing or has no
  // such item (nothing persisted).
  Result<bool> delete_item(std::string_view set_name, std::string_view id, Persist persist);

  // Rebuilds the lookup from all sets and swaps it in whole.
  void rebuild_lookup();

  // The current lookup, a complete immutable map; readers keep it as long as
  // they like without holding any lock.
  std::shared_ptr<const SynonymLookup> lookup() const;
  // Synonyms of one lower-cased word or phrase; empty when it has none.
  std::vector<std::string> synonyms_of(std::string_view key) const;

  // The lookup of the one set of exactly that name (built whenever the set is stored), or
  // null. What a search reads: one pointer per named set, no copy of the items.
  std::shared_ptr<const SynonymLookup> set_lookup(std::string_view name) const;

 private:
  mutable std::shared_mutex sets_mutex_;
  absl::flat_hash_map<std::string, SynonymSet> sets_;
  absl::flat_hash_map<std::string, std::shared_ptr<const SynonymLookup>> set_lookups_;

  std::mutex write_mutex_;

  mutable std::shared_mutex lookup_mutex_;
  std::shared_ptr<const SynonymLookup> lookup_;
};

// Builds the lookup of `sets` (in the order given): the algorithm behind
// SynonymRegistry::rebuild_lookup, without locks.
SynonymLookup build_synonym_lookup(const std::vector<const SynonymSet*>& sets);

}  // namespace halvex::synonyms
