// CurationRegistry: curation sets by name behind one reader-writer lock, each kept with the
// index that searches walk (items in id order, exact rules hashed by their lowered query).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "search/curation_set.hpp"

namespace halvex::search {

// The words of a text: the pieces between runs of Unicode white space (no empty pieces).
std::vector<std::string_view> split_white_space_runs(std::string_view text);

// One stored set as searches read it; immutable once built.
class CurationSetIndex {
 public:
  enum class Kind : std::uint8_t {
    Exact,       // the whole lowered query must equal the rule's lowered text
    Contains,    // the rule's words as one contiguous run of the query's words
    Any,         // query "*"
    FilterOnly,  // no query, a rule filter
  };
  struct Entry {
    const CurationItem* item = nullptr;
    Kind kind = Kind::Exact;
    // Exact: the rule text's words (the matched tokens); Contains: the rule's words.
    std::vector<std::string> tokens;
  };

  explicit CurationSetIndex(CurationSet set);
  CurationSetIndex(const CurationSetIndex&) = delete;
  CurationSetIndex& operator=(const CurationSetIndex&) = delete;

  const CurationSet& set() const { return set_; }
  // The items that can match some search, by id in byte order (ties in stored order).
  const std::vector<Entry>& entries() const { return entries_; }
  // Positions in entries() of the exact rules whose lowered text is `lowered`, ascending.
  std::span<const std::uint32_t> exact(std::string_view lowered) const;
  // Positions of every other entry, ascending.
  std::span<const std::uint32_t> scanned() const { return scanned_; }

 private:
  CurationSet set_;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::string, std::vector<std::uint32_t>> exact_;
  std::vector<std::uint32_t> scanned_;
};

using CurationSetPtr = std::shared_ptr<const CurationSetIndex>;

// Every member may be called from any thread. Readers hold the read lock only to copy a
// pointer or a set. A change runs under the write mutex (one at a time): the next state is
// handed to `persist` (every set, by name in byte order) and published only when that
// succeeded, so memory never holds a change the file lacks.
class CurationRegistry {
 public:
  using Persist = common::FunctionRef<Status(std::span<const CurationSet* const> next)>;

  // The set of exactly this name, or null.
  CurationSetPtr find(std::string_view name) const;
  // The sets of these names, in the order given (null where there is none); one lock.
  std::vector<CurationSetPtr> find_all(std::span<const std::string> names) const;
  // Copies of every set, by name in byte order.
  std::vector<CurationSet> list_sorted() const;

  // Stores `set` under its name, replacing a set of that name whole.
  Status upsert_set(CurationSet set, Persist persist);
  // Removes the set: false when there is none (nothing persisted).
  Result<bool> delete_set(std::string_view name, Persist persist);
  // Replaces the first item of the set with `item.id` in place, else appends it: false when
  // there is no such set (nothing persisted, no set created).
  Result<bool> upsert_item(std::string_view set_name, CurationItem item, Persist persist);
  // Removes every item with this id: false when the set is missing or holds none.
  Result<bool> delete_item(std::string_view set_name, std::string_view id, Persist persist);
  // Start-up: stores every set under its name in order (a later set of a name wins).
  void load(std::vector<CurationSet> sets);

 private:
  // Persists the registry with `name` replaced by `next` (removed when null), then publishes.
  Status commit(const std::string& name, CurationSetPtr next, Persist persist);

  mutable std::shared_mutex mutex_;
  absl::flat_hash_map<std::string, CurationSetPtr> sets_;
  std::mutex write_mutex_;
};

}  // namespace halvex::search
