// SearchCache and its key.
#include "search/search_cache.hpp"

#include <absl/strings/string_view.h>

#include <utility>

namespace halvex::search {
namespace {

// now + ttl, or the clock's last instant when that would pass it.
common::SteadyTime expiry_after(common::SteadyTime now, std::uint64_t ttl_seconds) {
  using Duration = common::SteadyTime::duration;
  // Comparing whole seconds with the room left on the clock keeps both the signed cast and the
  // addition below from overflowing: a ttl of 2^64 - 1 returns early, and one that gets past the
  // test is shorter than the time left.
  const auto room = common::SteadyTime::max() - now;
  const auto room_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
  if (ttl_seconds >= room_seconds) return common::SteadyTime::max();
  return now + std::chrono::duration_cast<Duration>(
                   std::chrono::seconds(static_cast<std::int64_t>(ttl_seconds)));
}

}  // namespace

std::string search_cache_key(const SearchCacheKeyParts& parts) {
  std::string key;
  // 40 is five 8-byte numbers, so the buffer is sized once: collection "ab" with query string
  // "q=x" makes a key of 45 bytes.
  key.reserve(40 + parts.collection.size() + parts.query_string.size());
  const auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) key.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_u64(parts.collection.size());
  key.append(parts.collection);
  put_u64(parts.query_string.size());
  key.append(parts.query_string);
  put_u64(parts.bundle_stamp);
  put_u64(parts.overlay_stamp);
  put_u64(parts.settings_generation);
  return key;
}

void SearchCache::drop_expired(common::SteadyTime now, Dropped& dropped) {
  absl::erase_if(entries_, [&](auto& kv) {
    if (kv.second.expiry >= now) return false;
    // Takes off the size recorded at insert, so bytes_ stays the sum over the entries. Moving the
    // text out leaves its release to the caller's `dropped`.
    bytes_ -= kv.second.bytes;
    dropped.push_back(std::move(kv.second.response));
    return true;
  });
}

void SearchCache::sweep_if_due(common::SteadyTime now, Dropped& dropped) {
  // After a sweep at 10.0 s, calls before 11.0 s return here and skip the scan of the whole map.
  if (now < next_sweep_) return;
  drop_expired(now, dropped);
  next_sweep_ = now + kSweepEvery;
}

std::shared_ptr<const std::string> SearchCache::lookup(std::string_view key) {
  // Declared ahead of the guard because locals are destroyed in reverse order: the mutex is
  // released first.
  Dropped dropped;  // freed after the lock
  std::lock_guard lock(mu_);
  const common::SteadyTime now = common::steady_now();
  sweep_if_due(now, dropped);
  const auto it = entries_.find(absl::string_view(key.data(), key.size()));
  if (it == entries_.end()) return nullptr;
  // An entry may expire between two sweeps, so its own expiry is tested as well.
  if (it->second.expiry < now) {
    bytes_ -= it->second.bytes;
    dropped.push_back(std::move(it->second.response));
    entries_.erase(it);
    return nullptr;
  }
  return it->second.response;
}

void SearchCache::insert(std::string key, std::uint64_t ttl_seconds,
                         std::shared_ptr<const std::string> response) {
  key.shrink_to_fit();
  const std::uint64_t size = entry_bytes(key, *response);
  // Past this test size is at most max_bytes_, so the unsigned max_bytes_ - size below cannot
  // wrap.
  if (size > max_bytes_) return;
  Dropped dropped;  // freed after the lock
  absl::flat_hash_map<std::string, Entry> purged;
  std::lock_guard lock(mu_);
  const common::SteadyTime now = common::steady_now();
  // The entry being replaced leaves before the limits are tested, so its bytes do not count
  // against its successor.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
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
  entries_.insert_or_assign(std::move(key),
                            Entry{std::move(response), expiry_after(now, ttl_seconds), size});
  bytes_ += size;
}

void SearchCache::clear() {
  absl::flat_hash_map<std::string, Entry> dropped;  // freed after the lock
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
