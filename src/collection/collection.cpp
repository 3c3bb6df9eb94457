// Collection: snapshots, realtime overlay writes and the live document count.
#include "collection/collection.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "persistence/binary_document.hpp"

namespace halvex::collection {

std::uint64_t unix_now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::uint64_t new_collection_life() {
  std::random_device device;
  std::uint64_t life = 0;
  while (life == 0) life = (std::uint64_t{device()} << 32) ^ device();
  return life;
}

Collection::Collection(std::shared_ptr<const schema::Schema> schema,
                       std::optional<std::filesystem::path> data_dir,
                       std::shared_ptr<OverlaySink> overlay_flush, std::uint64_t created,
                       std::uint64_t life)
    : name_(schema->name),
      life_(life != 0 ? life : new_collection_life()),
      data_dir_(std::move(data_dir)),
      schema_(std::move(schema)),
      bundle_(std::make_shared<const index::IndexBundle>(index::IndexBundle::empty(schema_))),
      overlay_(std::make_shared<const Overlay>()),
      overlay_flush_(std::move(overlay_flush)) {
  created_at = created != 0 ? created : unix_now_seconds();
}

bool Collection::is_realtime() const { return schema_->index_mode == schema::IndexMode::Realtime; }

Collection::Snapshot Collection::snapshot() const {
  Snapshot s;
  s.overlay = overlay_.load();
  s.bundle = bundle_.load();
  return s;
}

void Collection::store_bundle(index::IndexBundle bundle) {
  std::lock_guard lock(bundle_mutex_);
  store_bundle_locked(std::move(bundle));
}

void Collection::store_bundle_locked(index::IndexBundle bundle) {
  bundle_.store(std::make_shared<const index::IndexBundle>(std::move(bundle)));
  updated_at = unix_now_seconds();
}

bool Collection::replace_bundle_if_current(const BundlePtr& expected, index::IndexBundle bundle) {
  std::lock_guard lock(bundle_mutex_);
  if (bundle_.load() != expected) return false;
  bundle_.store(std::make_shared<const index::IndexBundle>(std::move(bundle)));
  return true;
}

void Collection::install_segment(index::IndexSegment segment) {
  store_bundle(index::IndexBundle::from_segment(std::move(segment), schema_));
}

bool Collection::store_bundle_if_generation(std::uint64_t generation, index::IndexBundle bundle) {
  std::lock_guard lock(bundle_mutex_);
  if (build_generation.load() != generation) return false;
  store_bundle_locked(std::move(bundle));
  return true;
}

Result<std::size_t> Collection::overlay_upsert(schema::TypedDocument doc) {
  const bool fits = persistence::record_fits(doc);
  // Allocated before the lock: the critical section is the overlay copy only.
  auto shared = std::make_shared<const schema::TypedDocument>(std::move(doc));
  // Released after the lock: freeing the previous snapshot's pointers is a third of an
  // upsert's cost and needs no lock.
  OverlayPtr previous;
  std::lock_guard lock(overlay_mutex_);
  if (retired_) return std::unexpected(retired_error());
  if (overlay_flush_ && !fits) return fail(persistence::unstorable_document_error());
  auto next = std::make_shared<const Overlay>(overlay_.load()->apply_upsert(shared));
  const std::size_t count = next->doc_count();
  // Queued for disk before it is visible: a write the store cannot take is refused whole.
  if (overlay_flush_ && !overlay_flush_->write({std::move(shared)}, {}, schema_)) {
    return std::unexpected(queue_full());
  }
  previous = overlay_.exchange(std::move(next));
  return count;
}

Status Collection::overlay_delete(std::string id) {
  OverlayPtr previous;  // released after the lock
  std::lock_guard lock(overlay_mutex_);
  if (retired_) return std::unexpected(retired_error());
  auto next = std::make_shared<const Overlay>(overlay_.load()->apply_delete(id));
  if (overlay_flush_ && !overlay_flush_->write({}, {std::move(id)}, schema_)) {
    return std::unexpected(queue_full());
  }
  previous = overlay_.exchange(std::move(next));
  return {};
}

Error Collection::queue_full() const {
  return Error{ErrorKind::ServiceUnavailable,
               fmt::format("Writes to collection `{}` are refused: the queue of changes waiting "
                           "to be written to disk is full. Retry later.",
                           name_),
               0};
}

Error Collection::retired_error() const {
  return Error{ErrorKind::ServiceUnavailable,
               fmt::format("Collection `{}` was replaced or removed while the write waited; "
                           "nothing was written. Retry.",
                           name_),
               0};
}

bool Collection::is_retired() const {
  std::lock_guard lock(overlay_mutex_);
  return retired_;
}

Status Collection::check_overlay_writable() const {
  std::shared_ptr<OverlaySink> sink;
  {
    std::lock_guard lock(overlay_mutex_);
    sink = overlay_flush_;
  }
  if (!sink) return {};
  auto failure = sink->commit_failure();
  if (!failure) return {};
  return fail(ErrorKind::ServiceUnavailable,
              fmt::format("Writes to collection `{}` are refused: its changes cannot be written "
                          "to disk ({}). Retry later.",
                          name_, *failure));
}

Status Collection::wait_overlay_written(std::chrono::steady_clock::time_point deadline) const {
  std::shared_ptr<OverlaySink> sink;
  {
    std::lock_guard lock(overlay_mutex_);
    sink = overlay_flush_;
  }
  if (!sink) return {};
  return sink->wait_written(deadline);
}

namespace {

bool live_in_bundle(const index::IndexBundle& bundle, std::string_view id) {
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    auto n = bundle.segments[s]->find_document(id);
    if (!n) continue;
    if (s < bundle.deleted.size() && bundle.deleted[s].contains(*n)) continue;
    return true;
  }
  return false;
}

}  // namespace

std::uint32_t Collection::num_documents() const {
  const Snapshot snap = snapshot();
  std::int64_t count = static_cast<std::int64_t>(snap.bundle->doc_count) +
                       static_cast<std::int64_t>(snap.overlay->doc_count());
  if (snap.bundle->doc_count > 0) {
    snap.overlay->for_each_doc([&](std::size_t, const schema::TypedDocument& d) {
      if (live_in_bundle(*snap.bundle, d.id)) --count;
    });
    for (const auto& id : snap.overlay->tombstones()) {
      if (live_in_bundle(*snap.bundle, id)) --count;
    }
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, UINT32_MAX));
}

void Collection::set_overlay_flush(std::shared_ptr<OverlaySink> sink) {
  std::lock_guard lock(overlay_mutex_);
  overlay_flush_ = std::move(sink);
}

std::shared_ptr<OverlaySink> Collection::take_overlay_flush() {
  std::lock_guard lock(overlay_mutex_);
  retired_ = true;
  unpurged_.clear();
  return std::exchange(overlay_flush_, nullptr);
}

bool Collection::has_overlay_flush() const {
  std::lock_guard lock(overlay_mutex_);
  return overlay_flush_ != nullptr;
}

std::shared_ptr<OverlaySink> Collection::overlay_flush() const {
  std::lock_guard lock(overlay_mutex_);
  return overlay_flush_;
}

void Collection::purge_overlay_store(const std::vector<std::string>& saved_ids,
                                     std::uint64_t saved_folds) {
  // Under the write lock: a write is offered to the store and published in the overlay in one
  // step, and a compaction drops an entry from the overlay and notes its fold in another, so
  // every write the saved bundle lacks is seen here, either in the overlay or by its fold.
  std::lock_guard lock(overlay_mutex_);
  if (!overlay_flush_) return;
  for (const auto& id : saved_ids) unpurged_.try_emplace(id, 0);
  const OverlayPtr current = overlay_.load();
  std::vector<std::string> ids;
  for (auto it = unpurged_.begin(); it != unpurged_.end();) {
    // Folded after the saved bundle was taken: the store entry may be the write's only copy
    // on disk (a delete whose upsert the saved bundle holds).
    if (it->second > saved_folds) {
      ++it;
      continue;
    }
    // Written again: the store entry is that write, which its own fold notes again.
    if (!current->contains(it->first)) ids.push_back(it->first);
    unpurged_.erase(it++);
  }
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  if (!overlay_flush_->purge(ids)) {
    // Kept for the next save: the saved bundle holds them, and any later write is noted anew.
    for (auto& id : ids) unpurged_.try_emplace(std::move(id), 0);
  }
}

std::size_t Collection::unpurged_count() const {
  std::lock_guard lock(overlay_mutex_);
  return unpurged_.size();
}

namespace {

// Below this many documents the decode runs on the calling thread.
constexpr std::size_t kParallelDecodeMin = 4096;

struct DocRef {
  std::uint32_t segment;
  std::uint32_t doc;
};

}  // namespace

std::vector<schema::TypedDocument> live_documents(const index::IndexBundle& bundle,
                                                  const Overlay* overlay) {
  // The live (segment, document) pairs in bundle order, then one decode per pair. The
  // decode of a stored document is the expensive step (a value copy per column) and each is
  // independent, so large bundles decode in parallel into their final slots.
  std::vector<DocRef> refs;
  std::size_t total = 0;
  for (const auto& seg : bundle.segments) total += seg->doc_count();
  refs.reserve(total);
  for (std::size_t s = 0; s < bundle.segments.size(); ++s) {
    const auto& seg = *bundle.segments[s];
    const Roaring* deleted = s < bundle.deleted.size() ? &bundle.deleted[s] : nullptr;
    const bool any_deleted = deleted != nullptr && !deleted->isEmpty();
    for (std::uint32_t n = 0; n < seg.doc_count(); ++n) {
      if (any_deleted && deleted->contains(n)) continue;
      refs.push_back({static_cast<std::uint32_t>(s), n});
    }
  }
  std::vector<schema::TypedDocument> decoded(refs.size());
  std::vector<std::uint8_t> present(refs.size(), 0);
  auto decode = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto doc = bundle.segments[refs[i].segment]->docs.get_document(refs[i].doc);
      if (!doc) continue;
      decoded[i] = std::move(*doc);
      present[i] = 1;
    }
  };
  if (refs.size() < kParallelDecodeMin) {
    decode(0, refs.size());
  } else {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, refs.size(), 1024),
        [&](const tbb::blocked_range<std::size_t>& r) { decode(r.begin(), r.end()); });
  }

  if (overlay == nullptr) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (!present[i]) continue;
      if (kept != i) decoded[kept] = std::move(decoded[i]);
      decoded[kept].doc_number = static_cast<std::uint32_t>(kept);
      ++kept;
    }
    decoded.resize(kept);
    return decoded;
  }
  std::vector<schema::TypedDocument> out;
  out.reserve(refs.size() + overlay->doc_count());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (!present[i]) continue;
    schema::TypedDocument& doc = decoded[i];
    if (overlay->contains(doc.id)) continue;
    out.push_back(std::move(doc));
  }
  overlay->for_each_doc([&](std::size_t, const schema::TypedDocument& d) { out.push_back(d); });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].doc_number = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace halvex::collection
