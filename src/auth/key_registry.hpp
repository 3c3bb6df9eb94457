// KeyRegistry: the bootstrap key and the stored API keys, with their file keys.json.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/persisted_key.hpp"
#include "common/result.hpp"

namespace halvex::auth {

// A new key value: 64 lower-case hexadecimal digits from 32 bytes of the OS random source.
Result<std::string> generate_key_value();

// Writes keys.json (0600, atomically) in `keys`' order. On failure logs "Failed to persist
// keys: {}" and returns the error with that text.
Status save_keys(const std::filesystem::path& data_dir, std::span<const PersistedKey> keys);

// Keyed SipHash of a key value; equality in constant time.
struct KeyValueHash {
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(const std::string& s) const;
};
struct KeyValueEq {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One per server, shared by handlers and the authentication. Every lookup returns a copy.
// Thread-safe. Listings and prefix searches go in id order, so they are deterministic.
class KeyRegistry {
 public:
  // An empty `bootstrap_key` counts as unset: no presented key ever equals it.
  KeyRegistry(std::string bootstrap_key, std::filesystem::path data_dir);
  KeyRegistry(const KeyRegistry&) = delete;
  KeyRegistry& operator=(const KeyRegistry&) = delete;

  // Constant-time comparison with the bootstrap key; false for an empty key.
  bool is_bootstrap_key(std::string_view presented) const;

  // Stores a copy; a record with the same value or the same id is replaced, together with
  // its entry in the other map (no key is left that cannot be found by id).
  void insert(const PersistedKey& key);
  // The record whose full value equals `value` (constant-time comparison); none for "".
  std::optional<PersistedKey> find_by_value(std::string_view value) const;
  // The stored key with the lowest id whose `value_prefix` is exactly these four bytes.
  std::optional<PersistedKey> find_by_prefix(std::string_view prefix) const;
  std::optional<PersistedKey> get_by_id(std::uint64_t id) const;
  bool remove_by_id(std::uint64_t id);
  // Copies of every record, by id.
  std::vector<PersistedKey> all_keys() const;
  std::size_t size() const;
  std::uint64_t next_id() const { return next_id_.load(); }

  // The endpoints' changes: change, rewrite keys.json, and undo the change when the file
  // could not be written (the error then carries "Failed to persist keys: ..."). Changes
  // are serialised, so the file always holds the latest state.
  Result<PersistedKey> create(const CreateKeyRequest& request);
  // False when no key has this id (nothing is written then).
  Result<bool> remove(std::uint64_t id);

  // Start-up: fills the registry from keys.json. Missing file: empty. Unreadable or
  // malformed file: moved aside, empty, success. I/O errors: returned, nothing touched.
  Status load();

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  void insert_locked(const PersistedKey& key);
  // Removes the record of `value` from all three maps.
  void erase_value_locked(const std::string& value);
  Status persist_locked();

  const std::string bootstrap_key_;
  const std::filesystem::path data_dir_;
  // All maps under one lock: by_value maps a full value to its record (keyed SipHash with a
  // random key, so bucket placement reveals nothing), by_id an id to the value, by_prefix
  // (value_prefix, id) pairs of four-byte prefixes, so a scoped key's parent is found
  // without visiting every key.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PersistedKey, KeyValueHash, KeyValueEq> by_value_;
  std::unordered_map<std::uint64_t, std::string> by_id_;
  std::set<std::pair<std::string, std::uint64_t>> by_prefix_;
  std::atomic<std::uint64_t> next_id_{1};
  // Held across a change and its rewrite of keys.json.
  std::mutex persist_mu_;
};

}  // namespace halvex::auth
