// Collection::compact_overlay and Collection::add_documents: changes of the whole bundle.
//
// A compaction keeps the old overlay published until its bundle is: the folded entries leave
// the overlay only after the bundle holding them is visible, so no document vanishes or
// reappears mid-compaction. Entries rewritten during the fold stay in the overlay.
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <chrono>

#include "builder/build_segment.hpp"
#include "collection/collection.hpp"

namespace halvex::collection {
namespace {

// Replaces a collection's whole bundle, either by folding the overlay into it or by adding a batch
// of documents. A fold takes the `compacting` flag, then bundle_mutex_, builds a segment from the
// overlay's documents, marks older copies deleted and publishes; only then does it take
// overlay_mutex_ to drop what it folded. A batch goes to the overlay when the collection is
// realtime; otherwise all live documents are rebuilt into one segment. Both paths hold
// bundle_mutex_ from reading the bundle to storing its successor, so neither loses the other's
// result.
struct FlagGuard {
  std::atomic<bool>& flag;
  ~FlagGuard() { flag = false; }
};

std::uint32_t saturating_live_count(const index::IndexBundle& b) {
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < b.segments.size(); ++s) {
    const std::uint64_t n = b.segments[s]->doc_count();
    // `deleted` may be shorter than `segments`; a segment without an entry counts as having no
    // deletions.
    const std::uint64_t d = s < b.deleted.size() ? b.deleted[s].cardinality() : 0;
    total += n > d ? n - d : 0;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

}  // namespace

CompactionResult Collection::compact_overlay() {
  bool expected = false;
  // The flag is taken before the lock, so compact_segments, which checks it while holding the
  // lock, sees a waiting fold and gives way. A caller that finds the flag taken returns at once
  // and leaves it to its owner.
  if (!compacting.compare_exchange_strong(expected, true)) {
    CompactionResult r;
    r.total_docs = current_bundle()->doc_count;
    return r;
  }
  // Declared before the lock and so destroyed after it: the mutex is released first, then the flag
  // is cleared, on every return path.
  FlagGuard guard{compacting};
  std::unique_lock bundle_lock(bundle_mutex_);

  const OverlayPtr old = overlay_.load();
  CompactionResult result;
  if (old->empty()) {
    result.total_docs = bundle_.load()->doc_count;
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  const BundlePtr snap = bundle_.load();
  const std::vector<DocPtr> docs = old->docs();
  const std::vector<std::string> tombs = old->tombstones();
  result.docs_compacted = docs.size() + tombs.size();

  std::optional<index::IndexSegment> built;
  if (!docs.empty()) {
    std::vector<schema::TypedDocument> copies;
    copies.reserve(docs.size());
    // Copied, not moved: the published overlay still shares these documents with readers, while
    // build_segment consumes its input.
    for (const auto& d : docs) copies.push_back(*d);
    std::optional<std::string> dir;
    std::optional<std::string> key;
    if (data_dir_) {
      dir = data_dir_->string();
      key = fmt::format("{}/segments/seg_{}", name_, snap->segments.size());
    }
    built = builder::build_segment(*schema_, std::move(copies), dir, key);
  }

  index::IndexBundle next;
  next.deleted = snap->deleted;
  next.deleted.resize(snap->segments.size());
  // Marks an id in every old segment that holds it, in next's own copy of the delete sets, so the
  // published bundle stays unchanged. The new segment is not searched, so the folded copies stay
  // live.
  auto mark = [&](std::string_view id) {
    for (std::size_t s = 0; s < snap->segments.size(); ++s) {
      if (auto n = snap->segments[s]->find_document(id)) next.deleted[s].add(*n);
    }
  };
  for (const auto& d : docs) mark(d->id);
  for (const auto& id : tombs) mark(id);

  next.segments = snap->segments;
  if (built) {
    std::uint64_t base = 0;
    for (const auto& seg : snap->segments) {
      // The new segment starts after the highest end of any old one: segments of 100 documents at
      // offset 0 and 50 at offset 100 give 150.
      base = std::max<std::uint64_t>(base, std::uint64_t{seg->doc_count()} + seg->doc_offset);
    }
    built->doc_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(base, UINT32_MAX));
    auto seg = std::make_shared<const index::IndexSegment>(std::move(*built));
    // A lone empty segment is replaced, so the bundle does not carry it along.
    if (next.segments.size() == 1 && next.segments[0]->doc_count() == 0) {
      next.segments[0] = std::move(seg);
      next.deleted[0] = Roaring();
    } else {
      next.segments.push_back(std::move(seg));
      next.deleted.emplace_back();
    }
  }
  next.schema = schema_;
  next.generation = 0;
  next.persisted = false;
  next.doc_count = saturating_live_count(next);
  // Read here because `next` is moved away below.
  result.total_docs = next.doc_count;
  store_bundle_locked(std::move(next));
  // Before the overlay drops anything: a save whose bundle lacks this fold must not purge
  // what it folded.
  const std::uint64_t fold = overlay_folds_.fetch_add(1) + 1;

  {
    // Drop what was folded, unless rewritten since: same document pointer, still tombstoned.
    std::lock_guard lock(overlay_mutex_);
    // Loaded again under the lock, since writers may have published newer overlays during the
    // build.
    const OverlayPtr current = overlay_.load();
    absl::flat_hash_set<const schema::TypedDocument*> folded;
    // Pointers identify versions: a rewritten id has a new document object and is kept. `docs`
    // still owns the folded ones, so no new document can reuse their addresses.
    for (const auto& d : docs) folded.insert(d.get());
    std::vector<DocPtr> keep_docs;
    for (const auto& d : current->docs()) {
      if (!folded.contains(d.get())) keep_docs.push_back(d);
    }
    const absl::flat_hash_set<std::string> folded_tombs(tombs.begin(), tombs.end());
    std::vector<std::string> keep_tombs;
    for (auto& id : current->tombstones()) {
      // An id folded as a document and deleted during the build is not in folded_tombs, so its
      // tombstone stays and hides the copy just folded.
      if (!folded_tombs.contains(id)) keep_tombs.push_back(std::move(id));
    }
    overlay_.store(std::make_shared<const Overlay>(Overlay::build(std::move(keep_docs), keep_tombs)));
    // In the same step as the drop: a purge sees each write either in the overlay or here.
    if (overlay_flush_) {
      for (const auto& d : docs) unpurged_.insert_or_assign(d->id, fold);
      for (const auto& id : tombs) unpurged_.insert_or_assign(id, fold);
    }
  }

  result.purged_ids.reserve(docs.size() + tombs.size());
  for (const auto& d : docs) result.purged_ids.push_back(d->id);
  result.purged_ids.insert(result.purged_ids.end(), tombs.begin(), tombs.end());
  last_compaction_at = unix_now_seconds();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  result.compact_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return result;
}

Result<bool> Collection::add_documents(std::vector<schema::TypedDocument> docs) {
  if (docs.empty()) return false;
  if (is_realtime()) {
    for (auto& d : docs) {
      auto r = overlay_upsert(std::move(d));
      if (!r) return std::unexpected(r.error());
    }
    return true;
  }
  // A later copy of an id in the batch supersedes an earlier one.
  absl::flat_hash_set<std::string> incoming;
  std::vector<schema::TypedDocument> fresh;
  fresh.reserve(docs.size());
  // Walking backwards keeps the last copy of each id; the reversal below restores batch order. A1,
  // B, A2 is collected as A2, B and ends as B, A2.
  for (auto it = docs.rbegin(); it != docs.rend(); ++it) {
    if (incoming.insert(it->id).second) fresh.push_back(std::move(*it));
  }
  std::reverse(fresh.begin(), fresh.end());

  std::lock_guard lock(bundle_mutex_);
  std::vector<schema::TypedDocument> all = live_documents(*bundle_.load(), nullptr);
  std::erase_if(all, [&](const schema::TypedDocument& d) { return incoming.contains(d.id); });
  all.reserve(all.size() + fresh.size());
  for (auto& d : fresh) all.push_back(std::move(d));
  // Removing and appending leave gaps and foreign numbers, so the documents are renumbered from 0
  // in their new order.
  for (std::size_t i = 0; i < all.size(); ++i) all[i].doc_number = static_cast<std::uint32_t>(i);
  store_bundle_locked(
      index::IndexBundle::from_segment(builder::build_segment(*schema_, std::move(all)), schema_));
  return true;
}

}  // namespace halvex::collection
