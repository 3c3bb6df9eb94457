// SearchCache: the process-wide cache of complete search responses, keyed by the request and
// the stamps of the snapshots it ran on, written out whole and compared whole.
//
// An entry holds its response's compact JSON text and nothing else: a snapshot is named by its
// stamp (common::SnapshotStamp), a number no later snapshot is given, so a changed collection
// makes new keys while the snapshots the old ones name are freed as usual. Expired entries
// leave on the first insert or lookup (of any key) after each sweep interval, and on the
// purge or clear(). What the entries hold together (texts and a fixed charge per entry) has a
// bound in bytes.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace halvex::search {

// What the key covers. Every part that can change the answer of the same query string must
// be here: the collection (after alias resolution), the raw query string (empty when there is
// none), the stamps of the snapshots, and the generation of the settings a search reads
// outside the collection (synonym sets, curation sets, stop words, presets, stemming
// dictionaries).
struct SearchCacheKeyParts {
  std::string_view collection;
  std::string_view query_string;
  std::uint64_t bundle_stamp = 0;
  std::uint64_t overlay_stamp = 0;
  std::uint64_t settings_generation = 0;
};

// The parts written out so that no two sets of parts give the same key: the collection's and
// the query string's lengths (64-bit little-endian) before their bytes, then the bundle,
// overlay and settings values as 64-bit little-endian numbers. An entry keeps this text and a
// lookup compares it whole: two requests never share an answer through a hash.
std::string search_cache_key(const SearchCacheKeyParts& parts);

// Thread-safe: one mutex guards the map, held for the map operation only.
class SearchCache {
 public:
  // An insert that finds this many entries first drops the expired ones, then everything
  // when as many remain.
  static constexpr std::size_t kPurgeAt = 1024;
  // The same for the bytes the entries hold (the bound by default): an insert that would take
  // them past it first drops the expired entries, then everything; an entry larger than the
  // bound alone is not stored.
  static constexpr std::uint64_t kMaxBytes = 256ull << 20;
  // What an entry holds besides its key's and its text's characters: its slot, the strings
  // and the count.
  static constexpr std::uint64_t kEntryBytes = 128;
  // The least time between two sweeps of the expired entries.
  static constexpr std::chrono::seconds kSweepEvery{1};

  explicit SearchCache(std::uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The stored response text when `key` is present and not expired (expiry >= now on the
  // steady clock); an expired entry is removed, and every other one when a sweep is due.
  std::shared_ptr<const std::string> lookup(std::string_view key);

  // Stores `response` under `key` until now + ttl_seconds (saturating at the clock's end),
  // replacing an entry of the same key; sweeps the expired entries when a sweep is due, and
  // purges first when full.
  void insert(std::string key, std::uint64_t ttl_seconds,
              std::shared_ptr<const std::string> response);

  // Removes every entry.
  void clear();

  std::size_t size() const;
  // The bytes the entries hold: each key's and text's characters plus kEntryBytes.
  std::uint64_t bytes() const;
  // What one entry of `key` and `response` counts.
  static std::uint64_t entry_bytes(std::string_view key, const std::string& response) {
    return key.size() + response.capacity() + kEntryBytes;
  }

 private:
  struct Entry {
    std::shared_ptr<const std::string> response;
    common::SteadyTime expiry;
    std::uint64_t bytes = 0;  // entry_bytes of its key and response
  };
  // Texts taken out under the lock, freed after it.
  using Dropped = std::vector<std::shared_ptr<const std::string>>;

  // Under mu_: removes the entries expired at `now` into `dropped`.
  void drop_expired(common::SteadyTime now, Dropped& dropped);
  // Under mu_: drop_expired once kSweepEvery has passed since the last sweep.
  void sweep_if_due(common::SteadyTime now, Dropped& dropped);

  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_;
  const std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  common::SteadyTime next_sweep_{};
};

}  // namespace halvex::search
