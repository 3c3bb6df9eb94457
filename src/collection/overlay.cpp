// Overlay: chunked copy-on-write document list, bucketed id index and tombstones.
#include "collection/overlay.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <functional>

namespace halvex::collection {
namespace {

// Keeps documents and deleted ids in a structure whose copies share their parts: a write copies
// the overlay object, then swaps in fresh copies of just the chunks and buckets it changes. Each
// document sits in a numbered slot, and the id index leads from the hash of its id to that slot. A
// rewrite or delete empties the old slot, and new documents go in at slot size_. Index entries
// must name filled slots, because a lookup dereferences the document there to compare ids. Closing
// up renumbers slots, so it runs once the index is complete.
std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The top six bits give 0 to 63, so with 64 buckets the modulo changes nothing. They do not
// overlap the low 32 bits that entry_hash keeps for sorting within a bucket.
std::size_t bucket_of(std::uint64_t hash, std::size_t buckets) {
  return static_cast<std::size_t>(hash >> 58) % buckets;
}

// What an id index entry keeps of the hash.
std::uint32_t entry_hash(std::uint64_t hash) { return static_cast<std::uint32_t>(hash); }

}  // namespace

// Slot 130 is entry 2 of chunk 2. The position is not range-checked, and an emptied slot gives a
// null pointer.
const DocPtr& Overlay::doc_at(std::size_t pos) const {
  return (*chunks_[pos / kChunk])[pos % kChunk];
}

// The document gets the slot numbered size_ as it was before the call, so callers read size_ first
// to index it.
void Overlay::push_doc(DocPtr doc) {
  // At size_ 128 both existing chunks are full, so the document opens chunk 2; otherwise the last
  // chunk is copied and extended.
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
  ++live_;
}

void Overlay::clear_positions(const std::vector<std::uint32_t>& positions) {
  if (positions.empty()) return;
  struct Leaving {
    std::size_t bucket;
    std::uint64_t hash;
    std::uint32_t pos;
  };
  std::vector<Leaving> leaving;
  leaving.reserve(positions.size());
  // The ids are read while the slots still hold their documents; after the next loop there is
  // nothing left to hash.
  for (const std::uint32_t p : positions) {
    const std::uint64_t h = id_hash(doc_at(p)->id);
    leaving.push_back({bucket_of(h, kBuckets), h, p});
  }
  // Ascending positions keep a chunk's slots together: 3, 70 and 75 copy chunk 0 once and chunk 1
  // once.
  for (std::size_t i = 0; i < positions.size();) {
    const std::size_t c = positions[i] / kChunk;
    auto copy = std::make_shared<Chunk>(*chunks_[c]);
    for (; i < positions.size() && positions[i] / kChunk == c; ++i) {
      (*copy)[positions[i] % kChunk] = nullptr;
    }
    chunks_[c] = std::move(copy);
  }
  live_ -= positions.size();

  // Grouped by bucket so that each is copied once, and by position within it for the binary search
  // below.
  std::ranges::sort(leaving, [](const Leaving& a, const Leaving& b) {
    return a.bucket != b.bucket ? a.bucket < b.bucket : a.pos < b.pos;
  });
  for (std::size_t i = 0; i < leaving.size();) {
    std::size_t j = i;
    while (j < leaving.size() && leaving[j].bucket == leaving[i].bucket) ++j;
    IdBucket& b = mutable_id_bucket(leaving[i].hash);
    // A lone entry is found by hash; the walk then passes other ids with the same low 32 bits
    // until the position matches.
    if (j - i == 1) {
      const std::uint32_t eh = entry_hash(leaving[i].hash);
      auto it = std::lower_bound(b.begin(), b.end(), eh,
                                 [](const IdEntry& e, std::uint32_t v) { return e.hash < v; });
      while (it != b.end() && it->hash == eh && it->pos != leaving[i].pos) ++it;
      if (it != b.end() && it->hash == eh) b.erase(it);
    } else {
      // Positions of this bucket's leaving entries, ascending.
      std::vector<std::uint32_t> gone;
      gone.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) gone.push_back(leaving[k].pos);
      std::erase_if(b, [&](const IdEntry& e) { return std::ranges::binary_search(gone, e.pos); });
    }
    i = j;
  }
}

// With 100 documents, 101 empty slots trigger it, and size_ falls from 201 to 100 in two chunks.
// With 10 documents it waits for 64 empty slots, which spares small overlays frequent rebuilding.
void Overlay::close_up_if_sparse() {
  const std::size_t empty_slots = size_ - live_;
  if (empty_slots < kChunk || empty_slots <= live_) return;
  std::vector<std::uint32_t> moved_to(size_, UINT32_MAX);
  std::vector<std::shared_ptr<const Chunk>> chunks;
  chunks.reserve((live_ + kChunk - 1) / kChunk);
  std::shared_ptr<Chunk> open;
  std::uint32_t at = 0;
  for (std::size_t p = 0; p < size_; ++p) {
    const DocPtr& d = doc_at(p);
    if (!d) continue;
    if (!open) {
      open = std::make_shared<Chunk>();
      open->reserve(kChunk);
    }
    open->push_back(d);
    moved_to[p] = at++;
    // Moving from open leaves it null, so the next document starts a new chunk.
    if (open->size() == kChunk) chunks.push_back(std::move(open));
  }
  if (open) chunks.push_back(std::move(open));
  chunks_ = std::move(chunks);
  // The last chunk may be partly filled; its length matches size_ % kChunk, which push_doc relies
  // on when it appends.
  size_ = live_;
  // Renumbering keeps each bucket's hash order.
  for (auto& slot : ids_) {
    if (!slot || slot->empty()) continue;
    auto copy = std::make_shared<IdBucket>(*slot);
    for (IdEntry& e : *copy) e.pos = moved_to[e.pos];
    slot = std::move(copy);
  }
}

std::optional<std::size_t> Overlay::position_of(std::string_view id) const {
  if (ids_.empty()) return std::nullopt;
  const std::uint64_t h = id_hash(id);
  const auto& bucket = ids_[bucket_of(h, kBuckets)];
  if (!bucket) return std::nullopt;
  const std::uint32_t eh = entry_hash(h);
  auto it = std::lower_bound(bucket->begin(), bucket->end(), eh,
                             [](const IdEntry& e, std::uint32_t v) { return e.hash < v; });
  for (; it != bucket->end() && it->hash == eh; ++it) {
    if (doc_at(it->pos)->id == id) return it->pos;
  }
  return std::nullopt;
}

// Swaps in a private copy of the bucket on each call, so other snapshots keep the old one. The
// reference holds until the next call for the same bucket replaces that copy.
Overlay::IdBucket& Overlay::mutable_id_bucket(std::uint64_t hash) {
  if (ids_.empty()) ids_.resize(kBuckets);
  auto& slot = ids_[bucket_of(hash, kBuckets)];
  auto copy = std::make_shared<IdBucket>();
  if (slot) {
    copy->reserve(slot->size() + 1);  // room for an insert without a second copy
    copy->assign(slot->begin(), slot->end());
  }
  IdBucket& ref = *copy;
  slot = std::move(copy);
  return ref;
}

// Does not look for an existing entry of the id, so callers must have dropped it first.
void Overlay::index_insert(std::uint64_t hash, std::uint32_t pos) {
  IdBucket& b = mutable_id_bucket(hash);
  const std::uint32_t eh = entry_hash(hash);
  auto it = std::upper_bound(b.begin(), b.end(), eh,
                             [](std::uint32_t v, const IdEntry& e) { return v < e.hash; });
  b.insert(it, IdEntry{eh, pos});
}

bool Overlay::is_tombstoned(std::string_view id) const {
  // Also guards the indexing below, since tombs_ has no buckets until the first tombstone.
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
    // Stopping at the first greater id keeps the bucket sorted by hash and then id, the order
    // is_tombstoned searches by.
    if (it->second > id) break;
  }
  copy->insert(it, {hash, std::string(id)});
  slot = std::move(copy);
  ++tombstone_count_;
}

void Overlay::tomb_erase(std::uint64_t hash, std::string_view id) {
  // Past this check tombs_ has buckets and exactly one entry goes, which keeps the count right.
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

// Rewriting slot 1 of three filled slots empties it and appends at slot 3: size_ becomes 4, while
// live_ drops to 2 and returns to 3.
Overlay Overlay::apply_upsert(DocPtr doc) const {
  Overlay next = *this;
  const std::uint64_t h = id_hash(doc->id);
  next.tomb_erase(h, doc->id);
  const auto at = static_cast<std::uint32_t>(next.size_);
  if (auto pos = next.position_of(doc->id)) {
    // The old slot empties and its index entry points at the new one.
    const auto from = static_cast<std::uint32_t>(*pos);
    auto& chunk = next.chunks_[from / kChunk];
    auto copy = std::make_shared<Chunk>(*chunk);
    (*copy)[from % kChunk] = nullptr;
    chunk = std::move(copy);
    --next.live_;
    IdBucket& b = next.mutable_id_bucket(h);
    const std::uint32_t eh = entry_hash(h);
    auto it = std::lower_bound(b.begin(), b.end(), eh,
                               [](const IdEntry& e, std::uint32_t v) { return e.hash < v; });
    // The hash is unchanged, so repointing keeps the bucket sorted; the old position tells this
    // entry from others with an equal hash.
    for (; it != b.end() && it->hash == eh; ++it) {
      if (it->pos == from) it->pos = at;
    }
    next.push_doc(std::move(doc));
  } else {
    next.push_doc(std::move(doc));
    next.index_insert(h, at);
  }
  next.close_up_if_sparse();
  return next;
}

Overlay Overlay::apply_delete(std::string_view id) const {
  Overlay next = *this;
  const std::uint64_t h = id_hash(id);
  if (auto pos = next.position_of(id)) {
    next.clear_positions({static_cast<std::uint32_t>(*pos)});
    next.close_up_if_sparse();
  }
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
    // Its slot was collected above; listing a position twice would lower live_ twice.
    if (last_upsert.contains(id)) continue;
    if (auto pos = position_of(id)) leaving.push_back(static_cast<std::uint32_t>(*pos));
  }
  // Hash map order is arbitrary, and clear_positions needs ascending positions.
  std::sort(leaving.begin(), leaving.end());
  next.clear_positions(leaving);
  for (std::size_t i = 0; i < upserts.size(); ++i) {
    const std::string& id = upserts[i]->id;
    const std::uint64_t h = id_hash(id);
    // Runs for superseded upserts too; a tombstone dropped here for a deleted id comes back in the
    // loop over deletes.
    next.tomb_erase(h, id);
    // For upserts a, b, a and a delete of b, just the third is pushed: the first a is superseded
    // and b is deleted.
    if (last_upsert[id] != i || deleted.contains(id)) continue;
    const auto at = static_cast<std::uint32_t>(next.size_);
    next.push_doc(upserts[i]);
    next.index_insert(h, at);
  }
  for (const std::string& id : deletes) next.tomb_insert(id_hash(id), id);
  next.close_up_if_sparse();
  return next;
}

// No slot is emptied here, so there is nothing to close up. A repeated id would get two index
// entries, hence the need for unique ids.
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
  out.reserve(live_);
  for (const auto& chunk : chunks_) {
    for (const DocPtr& d : *chunk) {
      if (d) out.push_back(d);
    }
  }
  return out;
}

std::vector<std::string> Overlay::tombstones() const {
  std::vector<std::string> out;
  out.reserve(tombstone_count_);
  for (const auto& bucket : tombs_) {
    if (!bucket) continue;
    for (const auto& e : *bucket) out.push_back(e.second);
  }
  // Buckets are ordered by hash, so the ids arrive out of byte order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace halvex::collection
