// Overlay: chunked copy-on-write document list, bucketed id index and tombstones.
#include "collection/overlay.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>

namespace halvex::collection {
namespace {

std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::size_t bucket_of(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>(hash >> 58) % buckets;
}

}  // namespace

const DocPtr& Overlay::doc_at(std::size_t pos) const {
  return (*chunks_[pos / kChunk])[pos % kChunk];
}

void Overlay::push_doc(DocPtr doc) {
  if (size_ % kChunk == 0) {
    auto chunk = std::make_shared<Chunk>();
    chunk->reserve(kChunk);
    chunk->push_back(std::move(doc));
    chunks_.push_back(std::move(chunk));
  } else {
    auto& slot = chunks_.back();
    auto copy = std::make_shared<Chunk>();
    copy->reserve(kChunk);
    *copy = *slot;
    copy->push_back(std::move(doc));
    slot = std::move(copy);
  }
  ++size_;
}

void Overlay::remove_positions(const std::vector<std::uint32_t>& positions) {
  if (positions.empty()) return;
  const std::size_t first = positions.front();
  // The documents from `first` on that stay, then the list cut at `first` and refilled.
  std::vector<DocPtr> kept;
  kept.reserve(size_ - first);
  auto removed = positions.begin();
  for (std::size_t p = first; p < size_; ++p) {
    if (removed != positions.end() && *removed == p) {
      ++removed;
      continue;
    }
    kept.push_back(doc_at(p));
  }
  std::shared_ptr<Chunk> open;  // the last chunk while it fills
  if (first % kChunk != 0) {
    const Chunk& cut = *chunks_[first / kChunk];
    open = std::make_shared<Chunk>();
    open->reserve(kChunk);
    open->assign(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(first % kChunk));
  }
  chunks_.resize(first / kChunk);
  size_ = first;
  for (DocPtr& d : kept) {
    if (!open) {
      open = std::make_shared<Chunk>();
      open->reserve(kChunk);
    }
    open->push_back(std::move(d));
    ++size_;
    if (open->size() == kChunk) chunks_.push_back(std::move(open));
  }
  if (open) chunks_.push_back(std::move(open));

  // Index entries from `first` on: removed ones go, the others move up by the removals before.
  for (auto& slot : ids_) {
    if (!slot || std::none_of(slot->begin(), slot->end(),
                              [&](const IdEntry& e) { return e.pos >= first; })) {
      continue;
    }
    auto copy = std::make_shared<IdBucket>();
    copy->reserve(slot->size());
    for (IdEntry e : *slot) {
      if (e.pos >= first) {
        const auto at = std::lower_bound(positions.begin(), positions.end(), e.pos);
        if (at != positions.end() && *at == e.pos) continue;
        e.pos -= static_cast<std::uint32_t>(at - positions.begin());
      }
      copy->push_back(e);
    }
    slot = std::move(copy);
  }
}

std::optional<std::size_t> Overlay::position_of(std::string_view id) const {
  if (ids_.empty()) return std::nullopt;
  const std::uint64_t h = id_hash(id);
  const auto& bucket = ids_[bucket_of(h, kBuckets)];
  if (!bucket) return std::nullopt;
  auto it = std::lower_bound(bucket->begin(), bucket->end(), h,
                             [](const IdEntry& e, std::uint64_t v) { return e.hash < v; });
  for (; it != bucket->end() && it->hash == h; ++it) {
    if (doc_at(it->pos)->id == id) return it->pos;
  }
  return std::nullopt;
}

Overlay::IdBucket& Overlay::mutable_id_bucket(std::uint64_t hash) {
  if (ids_.empty()) ids_.resize(kBuckets);
  auto& slot = ids_[bucket_of(hash, kBuckets)];
  auto copy = slot ? std::make_shared<IdBucket>(*slot) : std::make_shared<IdBucket>();
  IdBucket& ref = *copy;
  slot = std::move(copy);
  return ref;
}

void Overlay::index_insert(std::uint64_t hash, std::uint32_t pos) {
  IdBucket& b = mutable_id_bucket(hash);
  auto it = std::upper_bound(b.begin(), b.end(), hash,
                             [](std::uint64_t v, const IdEntry& e) { return v < e.hash; });
  b.insert(it, IdEntry{hash, pos});
}

bool Overlay::is_tombstoned(std::string_view id) const {
  if (tombstone_count_ == 0) return false;
  const std::uint64_t h = id_hash(id);
  const auto& bucket = tombs_[bucket_of(h, kBuckets)];
  if (!bucket) return false;
  return std::binary_search(
      bucket->begin(), bucket->end(), std::pair<std::uint64_t, std::string_view>{h, id},
      [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return std::string_view(a.second) < std::string_view(b.second);
      });
}

void Overlay::tomb_insert(std::uint64_t hash, std::string_view id) {
  if (tombs_.empty()) tombs_.resize(kBuckets);
  auto& slot = tombs_[bucket_of(hash, kBuckets)];
  auto copy = slot ? std::make_shared<TombBucket>(*slot) : std::make_shared<TombBucket>();
  auto it = std::lower_bound(copy->begin(), copy->end(), hash,
                             [](const auto& e, std::uint64_t v) { return e.first < v; });
  for (; it != copy->end() && it->first == hash; ++it) {
    if (it->second == id) return;  // already tombstoned
    if (it->second > id) break;
  }
  copy->insert(it, {hash, std::string(id)});
  slot = std::move(copy);
  ++tombstone_count_;
}

void Overlay::tomb_erase(std::uint64_t hash, std::string_view id) {
  if (!is_tombstoned(id)) return;
  auto& slot = tombs_[bucket_of(hash, kBuckets)];
  auto copy = std::make_shared<TombBucket>(*slot);
  std::erase_if(*copy, [&](const auto& e) { return e.first == hash && e.second == id; });
  slot = std::move(copy);
  --tombstone_count_;
}

Overlay Overlay::apply_upsert(schema::TypedDocument doc) const {
  return apply_upsert(std::make_shared<const schema::TypedDocument>(std::move(doc)));
}

Overlay Overlay::apply_upsert(DocPtr doc) const {
  Overlay next = *this;
  const std::uint64_t h = id_hash(doc->id);
  next.tomb_erase(h, doc->id);
  if (auto pos = next.position_of(doc->id)) {
    next.remove_positions({static_cast<std::uint32_t>(*pos)});
  }
  const auto at = static_cast<std::uint32_t>(next.size_);
  next.push_doc(std::move(doc));
  next.index_insert(h, at);
  return next;
}

Overlay Overlay::apply_delete(std::string_view id) const {
  Overlay next = *this;
  const std::uint64_t h = id_hash(id);
  if (auto pos = next.position_of(id)) next.remove_positions({static_cast<std::uint32_t>(*pos)});
  next.tomb_insert(h, id);
  return next;
}

Overlay Overlay::apply_batch(const std::vector<DocPtr>& upserts,
                             const std::vector<std::string>& deletes) const {
  // Each id's last upsert is the one that stays, unless a delete follows.
  absl::flat_hash_map<std::string_view, std::size_t> last_upsert;
  for (std::size_t i = 0; i < upserts.size(); ++i) last_upsert[upserts[i]->id] = i;
  const absl::flat_hash_set<std::string_view> deleted(deletes.begin(), deletes.end());
  Overlay next = *this;
  std::vector<std::uint32_t> leaving;
  for (const auto& [id, i] : last_upsert) {
    if (auto pos = position_of(id)) leaving.push_back(static_cast<std::uint32_t>(*pos));
  }
  for (std::string_view id : deleted) {
    if (last_upsert.contains(id)) continue;
    if (auto pos = position_of(id)) leaving.push_back(static_cast<std::uint32_t>(*pos));
  }
  std::sort(leaving.begin(), leaving.end());
  next.remove_positions(leaving);
  for (std::size_t i = 0; i < upserts.size(); ++i) {
    const std::string& id = upserts[i]->id;
    const std::uint64_t h = id_hash(id);
    next.tomb_erase(h, id);
    if (last_upsert[id] != i || deleted.contains(id)) continue;
    const auto at = static_cast<std::uint32_t>(next.size_);
    next.push_doc(upserts[i]);
    next.index_insert(h, at);
  }
  for (const std::string& id : deletes) next.tomb_insert(id_hash(id), id);
  return next;
}

Overlay Overlay::build(std::vector<DocPtr> docs, const std::vector<std::string>& tombstones) {
  Overlay o;
  for (auto& d : docs) {
    const auto at = static_cast<std::uint32_t>(o.size_);
    const std::uint64_t h = id_hash(d->id);
    o.push_doc(std::move(d));
    o.index_insert(h, at);
  }
  for (const auto& id : tombstones) o.tomb_insert(id_hash(id), id);
  return o;
}

const schema::TypedDocument* Overlay::get(std::string_view id) const {
  auto pos = position_of(id);
  return pos ? doc_at(*pos).get() : nullptr;
}

DocPtr Overlay::get_shared(std::string_view id) const {
  auto pos = position_of(id);
  return pos ? doc_at(*pos) : nullptr;
}

std::vector<DocPtr> Overlay::docs() const {
  std::vector<DocPtr> out;
  out.reserve(size_);
  for (const auto& chunk : chunks_) out.insert(out.end(), chunk->begin(), chunk->end());
  return out;
}

std::vector<std::string> Overlay::tombstones() const {
  std::vector<std::string> out;
  out.reserve(tombstone_count_);
  for (const auto& bucket : tombs_) {
    if (!bucket) continue;
    for (const auto& e : *bucket) out.push_back(e.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvex::collection
