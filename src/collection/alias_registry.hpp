// AliasRegistry: second names for collections, in a sharded concurrent map; resolve_alias.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::collection {

// One alias: its name and the collection it stands for.
struct AliasInfo {
  std::string name;
  std::string collection_name;
  bool operator==(const AliasInfo&) const = default;
};

// Alias name -> target collection name, both compared byte for byte. Every operation locks
// only the shard it touches (list and aliases_of lock the shards one after another), so a
// listing is not one snapshot across shards. The hash is seeded per process: iteration order
// is unsorted and differs from run to run. Safe to use from any thread.
class AliasRegistry {
 public:
  AliasRegistry();

  // The alias of exactly this name, or none.
  std::optional<AliasInfo> get(std::string_view name) const;
  // The target of the alias `name`, or none.
  std::optional<std::string> target_of(std::string_view name) const;
  // Binds `name` to `target`, replacing an earlier target.
  void insert(std::string_view name, std::string_view target);
  // Unbinds `name`; the target it had, or none.
  std::optional<std::string> remove(std::string_view name);
  // Every alias, in iteration order.
  std::vector<AliasInfo> list() const;
  // The names of the aliases whose target is exactly `collection`, in iteration order.
  std::vector<std::string> aliases_of(std::string_view collection) const;
  std::size_t size() const;

  // Serialises the changes that rewrite aliases.json (see alias_file.hpp), so the file ends
  // equal to the registry and a failed rewrite can be undone. Lookups never take it.
  std::unique_lock<std::mutex> lock_writes() const { return std::unique_lock(write_mutex_); }

 private:
  struct SeededHash {
    using is_transparent = void;
    // A constructor, not member initialisers: Shard's map default-constructs it in-class.
    SeededHash() noexcept : k0(0), k1(0) {}
    std::uint64_t k0, k1;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  using Map = std::unordered_map<std::string, std::string, SeededHash, std::equal_to<>>;
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  Shard& shard_of(std::string_view name) const;

  SeededHash hash_;
  mutable std::array<Shard, kShards> shards_;
  mutable std::mutex write_mutex_;
};

// The collection name a request's `name` stands for: the alias's target when an alias of
// exactly that name exists (one step: the target is not looked up again), else `name`.
std::string resolve_alias(const AliasRegistry& aliases, std::string_view name);

}  // namespace halvex::collection
