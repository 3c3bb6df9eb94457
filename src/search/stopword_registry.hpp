// StopwordRegistry: stop-word sets by id, behind one reader-writer lock, with serialised
// changes.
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
#include "search/stopword_set.hpp"

namespace halvex::search {

// Every member may be called from any thread. Readers take the read lock only while they
// copy. A change runs under the write mutex (one change at a time): it hands the registry as
// it will be to `persist`, and only when that succeeds publishes the change.
class StopwordRegistry {
 public:
  using Persist = common::FunctionRef<Status(const std::vector<StopwordSet>& next)>;

  // A copy of the set of exactly this id, or none.
  std::optional<StopwordSet> get(std::string_view id) const;
  // A copy of the set's lower-cased words (what a search leaves out), or none.
  std::optional<std::vector<std::string>> lowercase_words(std::string_view id) const;
  // Copies of every set, in the map's iteration order.
  std::vector<StopwordSet> list() const;

  // Stores `set` under its id (its lower-cased words rebuilt first), replacing the set stored
  // there whole.
  Status upsert(StopwordSet set, Persist persist);
  // Removes the set `id`: false when there is none (nothing persisted).
  Result<bool> remove(std::string_view id, Persist persist);
  // Start-up: stores every set in order, lower-cased words rebuilt (a later set of an id
  // replaces an earlier one).
  void load(std::vector<StopwordSet> sets);

 private:
  mutable std::shared_mutex mutex_;
  absl::flat_hash_map<std::string, StopwordSet> sets_;
  std::mutex write_mutex_;
};

}  // namespace halvex::search
