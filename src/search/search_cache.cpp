// SearchCache and its key.
#include "search/search_cache.hpp"

#include <utility>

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
  h.write_u64_le(parts.bundle_stamp);
  h.write_u64_le(parts.overlay_stamp);
  h.write_u64_le(parts.settings_generation);
  return h.finish();
}

void SearchCache::drop_expired(common::SteadyTime now, Dropped& dropped) {
  absl::erase_if(entries_, [&](auto& kv) {
    if (kv.second.expiry >= now) return false;
    bytes_ -= entry_bytes(*kv.second.response);
    dropped.push_back(std::move(kv.second.response));
    return true;
  });
}

void SearchCache::sweep_if_due(common::SteadyTime now, Dropped& dropped) {
  if (now < next_sweep_) return;
  drop_expired(now, dropped);
  next_sweep_ = now + kSweepEvery;
}

std::shared_ptr<const std::string> SearchCache::lookup(std::uint64_t key) {
  Dropped dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  const common::SteadyTime now = common::steady_now();
  sweep_if_due(now, dropped);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.expiry < now) {
    bytes_ -= entry_bytes(*it->second.response);
    dropped.push_back(std::move(it->second.response));
    entries_.erase(it);
    return nullptr;
  }
  return it->second.response;
}

void SearchCache::insert(std::uint64_t key, std::uint64_t ttl_seconds,
                         std::shared_ptr<const std::string> response) {
  const std::uint64_t size = entry_bytes(*response);
  if (size > max_bytes_) return;
  Dropped dropped;  // freed after the lock
  absl::flat_hash_map<std::uint64_t, Entry> purged;
  std::lock_guard lock(mu_);
  const common::SteadyTime now = common::steady_now();
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= entry_bytes(*it->second.response);
    dropped.push_back(std::move(it->second.response));
    entries_.erase(it);
  }
  sweep_if_due(now, dropped);
  if (entries_.size() >= kPurgeAt || bytes_ > max_bytes_ - size) {
    drop_expired(now, dropped);
    if (entries_.size() >= kPurgeAt || bytes_ > max_bytes_ - size) {
      purged.swap(entries_);
      bytes_ = 0;
    }
  }
  entries_.insert_or_assign(key, Entry{std::move(response), expiry_after(now, ttl_seconds)});
  bytes_ += size;
}

void SearchCache::clear() {
  absl::flat_hash_map<std::uint64_t, Entry> dropped;  // freed after the lock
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
