// AliasRegistry: shards, lookups and resolve_alias.
#include "collection/alias_registry.hpp"

#include <random>

#include "common/siphash.hpp"

namespace halvex::collection {

namespace {

// Keeps the alias bindings in a fixed array of hash maps, each behind its own reader-writer lock.
// The constructor draws one random key, and the hash made with it both picks a name's shard and
// places the name in that shard's map, so the key must stay fixed once names are stored.
// Single-name calls lock one shard, shared to look up and exclusive to change, and whole-registry
// calls walk the shards one lock at a time.
std::uint64_t random_u64() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::size_t AliasRegistry::SeededHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(common::siphash13(s, k0, k1));
}

AliasRegistry::AliasRegistry() {
  hash_.k0 = random_u64();
  hash_.k1 = random_u64();
  // Each map stores its own copy of the hasher, so the seeded one is passed in here; the
  // default-constructed maps would go on hashing with zero keys.
  for (Shard& s : shards_) s.map = Map(0, hash_);
}

AliasRegistry::Shard& AliasRegistry::shard_of(std::string_view name) const {
  // The map buckets use the low bits of the same hash; the shard takes the high ones.
  return shards_[(hash_(name) >> 60) % kShards];
}

std::optional<AliasInfo> AliasRegistry::get(std::string_view name) const {
  auto target = target_of(name);
  if (!target) return std::nullopt;
  return AliasInfo{std::string(name), std::move(*target)};
}

std::optional<std::string> AliasRegistry::target_of(std::string_view name) const {
  Shard& s = shard_of(name);
  std::shared_lock lock(s.mutex);
  auto it = s.map.find(name);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

void AliasRegistry::insert(std::string_view name, std::string_view target) {
  Shard& s = shard_of(name);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(name);
  if (it != s.map.end()) {
    it->second.assign(target);
  } else {
    s.map.emplace(std::string(name), std::string(target));
  }
}

std::optional<std::string> AliasRegistry::remove(std::string_view name) {
  Shard& s = shard_of(name);
  std::unique_lock lock(s.mutex);
  auto it = s.map.find(name);
  if (it == s.map.end()) return std::nullopt;
  // Taken before the erase, which destroys the stored string.
  std::string target = std::move(it->second);
  s.map.erase(it);
  return target;
}

std::vector<AliasInfo> AliasRegistry::list() const {
  std::vector<AliasInfo> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [name, target] : s.map) out.push_back({name, target});
  }
  return out;
}

std::vector<std::string> AliasRegistry::aliases_of(std::string_view collection) const {
  std::vector<std::string> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mutex);
    for (const auto& [name, target] : s.map) {
      if (target == collection) out.push_back(name);
    }
  }
  return out;
}

// Under concurrent changes the sum may match no single moment, since a shard already counted can
// change while a later one is read.
std::size_t AliasRegistry::size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mutex);
    n += s.map.size();
  }
  return n;
}

std::string resolve_alias(const AliasRegistry& aliases, std::string_view name) {
  auto target = aliases.target_of(name);
  return target ? std::move(*target) : std::string(name);
}

}  // namespace halvex::collection
