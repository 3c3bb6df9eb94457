// SearchCache: the process-wide cache of complete search responses, keyed by a hash of the
// request and the identities of the snapshots it ran on.
//
// Entries hold shared references to their index and overlay snapshots, so a snapshot's
// address (its identity in the key) cannot be reused while an entry names it. A changed
// collection produces new keys; old entries leave on expiry lookups, the purge or clear().
// A response is kept as its compact JSON text; the texts together have a bound in bytes.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace halvex::search {

// What the key covers. Every part that can change the answer of the same query string must
// be here: the collection (after alias resolution), the raw query string (empty when there is
// none), the snapshots, and the generation of the settings a search reads outside the
// collection (synonym sets, curation sets, stop words, presets, stemming dictionaries).
struct SearchCacheKeyParts {
  std::string_view collection;
  std::string_view query_string;
  std::uint64_t bundle_identity = 0;
  std::uint64_t overlay_identity = 0;
  std::uint64_t settings_generation = 0;
};

// SipHash-1-3 (keys 0, 0) of collection, 0xFF, query string, 0xFF, then the bundle, overlay
// and settings values as 64-bit little-endian numbers.
std::uint64_t search_cache_key(const SearchCacheKeyParts& parts);

// The identity of a live snapshot: its address.
inline std::uint64_t snapshot_identity(const void* snapshot) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(snapshot));
}

// Thread-safe: one mutex guards the map, held for the map operation only.
class SearchCache {
 public:
  // An insert that finds this many entries first drops the expired ones, then everything
  // when as many remain.
  static constexpr std::size_t kPurgeAt = 1024;
  // The same for the bytes of the stored texts (the bound by default): an insert that would
  // take them past it first drops the expired entries, then everything; a text larger than the
  // bound alone is not stored.
  static constexpr std::uint64_t kMaxBytes = 256ull << 20;

  explicit SearchCache(std::uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // The stored response text when `key` is present and not expired (expiry >= now on the
  // steady clock); an expired entry is removed.
  std::shared_ptr<const std::string> lookup(std::uint64_t key);

  // Stores `response` under `key` until now + ttl_seconds (saturating at the clock's end),
  // replacing an entry of the same key; purges first when full.
  void insert(std::uint64_t key, std::uint64_t ttl_seconds,
              std::shared_ptr<const std::string> response, std::shared_ptr<const void> bundle,
              std::shared_ptr<const void> overlay);

  // Removes every entry and releases its snapshots.
  void clear();

  std::size_t size() const;
  // The bytes of the stored texts.
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::shared_ptr<const std::string> response;
    std::shared_ptr<const void> bundle;
    std::shared_ptr<const void> overlay;
    common::SteadyTime expiry;
  };

  mutable std::mutex mu_;
  absl::flat_hash_map<std::uint64_t, Entry> entries_;
  const std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
};

}  // namespace halvex::search
