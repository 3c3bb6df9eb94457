// SearchCache and its key.
#include "search/search_cache.hpp"

#include <optional>

#include "common/siphash.hpp"

namespace halvex::search {
namespace {

// now + ttl, or the clock's last instant when that would pass it.
common::SteadyTime expiry_after(common::SteadyTime now, std::uint64_t ttl_seconds) {
  using Duration = common::SteadyTime::duration;
  const auto room = common::SteadyTime::max() - now;
  const auto room_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
  if (ttl_seconds >= room_seconds) return common::SteadyTime::max();
  return now + std::chrono::duration_cast<Duration>(
                   std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds)));
}

}  // namespace

std::uint64_t search_cache_key(const SearchCacheKeyParts& parts) {
  common::SipHasher h = common::siphash13_hasher(0, 0);
  h.write(parts.collection);
  h.write_u8(0xFF);
  h.write(parts.query_string);
  h.write_u8(0xFF);
  h.write_u64_le(parts.bundle_identity);
  h.write_u64_le(parts.overlay_identity);
  h.write_u64_le(parts.settings_generation);
  return h.finish();
}

std::shared_ptr<const std::string> SearchCache::lookup(std::uint64_t key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.expiry < common::steady_now()) {
    bytes_ -= it->second.response->size();
    entries_.erase(it);
    return nullptr;
  }
  return it->second.response;
}

void SearchCache::insert(std::uint64_t key, std::uint64_t ttl_seconds,
                         std::shared_ptr<const std::string> response,
                         std::shared_ptr<const void> bundle, std::shared_ptr<const void> overlay) {
  const std::uint64_t size = response->size();
  if (size > max_bytes_) return;
  // Released after the lock: a snapshot's destructor may take a while.
  absl::flat_hash_map<std::uint64_t, Entry> dropped;
  std::optional<Entry> replaced;
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) {
      bytes_ -= it->second.response->size();
      replaced = std::move(it->second);
      entries_.erase(it);
    }
    if (entries_.size() >= kPurgeAt || bytes_ > max_bytes_ - size) {
      const common::SteadyTime now = common::steady_now();
      absl::erase_if(entries_, [&](const auto& kv) {
        if (kv.second.expiry >= now) return false;
        bytes_ -= kv.second.response->size();
        return true;
      });
      if (entries_.size() >= kPurgeAt || bytes_ > max_bytes_ - size) {
        dropped.swap(entries_);
        bytes_ = 0;
      }
    }
    Entry entry{std::move(response), std::move(bundle), std::move(overlay),
                expiry_after(common::steady_now(), ttl_seconds)};
    entries_.insert_or_assign(key, std::move(entry));
    bytes_ += size;
  }
}

void SearchCache::clear() {
  absl::flat_hash_map<std::uint64_t, Entry> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(entries_);
  bytes_ = 0;
}

std::size_t SearchCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t SearchCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace halvex::search
