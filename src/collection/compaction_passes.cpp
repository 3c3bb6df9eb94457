// compact_all_overlays and compact_segments.
#include "collection/compaction_passes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "builder/build_segment.hpp"
#include "collection/memory.hpp"
#include "common/log.hpp"

namespace halvex::collection {
namespace {

// Runs the two compaction passes and saves their results in the background. The overlay pass folds
// each realtime collection with pending writes; the segment pass regroups a collection's live
// documents by estimated size and rebuilds them into fewer segments. Both publish a bundle first
// and then, for persistent collections, hand it to a detached thread. That thread purges folded
// ids from the overlay store only after a successful save, so a failed save leaves them there.
// Storage and metrics are reached through hooks, several of which are tested for being set before
// use.
constexpr std::string_view kTarget = "halvex::collection::compaction";

// Callers dereference data_dir only after this returned true, so the directory test must stay part
// of it.
bool persists(const std::optional<std::filesystem::path>& data_dir, const Collection& c) {
  return data_dir.has_value() && c.schema()->persistence_enabled;
}

// Saves the current bundle on a detached thread; on success records last_save_at and, after
// an overlay compaction, purges the folded ids from the overlay store.
void save_detached(std::filesystem::path data_dir, std::shared_ptr<Collection> collection,
                   const StorageHooks& hooks, std::vector<std::string> folded,
                   std::string_view failure_message) {
  // Checked before save_queued is called, so no job is announced that could not run.
  if (!hooks.persist_bundle) return;
  // Read before any bundle the save may write is taken: that bundle holds at least these folds.
  const std::uint64_t folds = collection->overlay_folds();
  BundlePtr bundle = collection->current_bundle();
  // Ends the queued job however the save ends.
  struct Done {
    explicit Done(std::function<void()> f) : done(std::move(f)) {}
    // Not copyable, so that one queued job is ended once.
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    ~Done() {
      if (done) done();
    }
    std::function<void()> done;
  };
  // Shared by this function and the thread's closure. The destructor runs when the last of them
  // lets go, which also covers a thread that could not be started.
  auto done = std::make_shared<Done>(hooks.save_queued ? hooks.save_queued() : nullptr);
  // Copied because `collection` is moved into the closure before the thread starts, and the catch
  // block still needs the name.
  const std::string name = collection->name();
  try {
    // The thread outlives this call, so it owns all it uses: the hooks and the message are copied,
    // and the shared pointers keep collection and bundle alive.
    std::thread([dir = std::move(data_dir), collection = std::move(collection), hooks,
                 bundle = std::move(bundle), folded = std::move(folded), folds,
                 failure = std::string(failure_message), done] {
      const auto start = std::chrono::steady_clock::now();
      auto r = hooks.persist_bundle(dir, collection->name(), *bundle);
      // Returning here skips both the save time and the purge, so the folded writes remain in the
      // overlay store.
      if (!r) {
        log::error(kTarget, failure,
                   {{"collection", collection->name()}, {"error", r.error().message}});
        return;
      }
      collection->last_save_at = unix_now_seconds();
      if (hooks.save_observed) {
        hooks.save_observed(
            collection->name(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      collection->purge_overlay_store(folded, folds);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread: the bundle stays unsaved until the next save, as after a failed one.
    log::error(kTarget, failure_message, {{"collection", name}, {"error", e.what()}});
  }
}

std::uint64_t value_bytes(const schema::FieldValue& v) {
  using K = schema::FieldValue::Kind;
  switch (v.kind()) {
    case K::Null:
    case K::Bool:
      return 1;
    case K::Int32:
      return 4;
    case K::Int64:
    case K::Float:
      return 8;
    case K::String:
      return std::get<std::string>(v.v).size();
    case K::StringArray: {
      std::uint64_t n = 0;
      // A present string costs its bytes plus 8, a null element 1: "abc" and a null come to 12.
      for (const auto& e : std::get<schema::OptStringList>(v.v)) n += e ? e->size() + 8 : 1;
      return n;
    }
    case K::Int32Array:
      return 5 * std::get<schema::OptInt32List>(v.v).size();
    case K::Int64Array:
      return 9 * std::get<schema::OptInt64List>(v.v).size();
    case K::FloatArray:
      return 4 * std::get<std::vector<float>>(v.v).size();
    case K::GeoPoint:
      return 16;
    case K::BoolArray:
      return 2 * std::get<std::vector<std::uint8_t>>(v.v).size();
    case K::GeoPointArray:
      return 16 * std::get<std::vector<schema::LatLng>>(v.v).size();
  }
  return 0;
}

}  // namespace

std::uint64_t estimated_document_bytes(const schema::TypedDocument& doc) {
  // An id of 4 bytes with one Int64 and one string of 10 bytes gives 32 + 4 + (16 + 8) + (16 + 10)
  // = 86.
  std::uint64_t n = 32 + doc.id.size();
  for (const auto& v : doc.values) n += 16 + value_bytes(v);
  return n;
}

std::vector<std::size_t> plan_groups(const std::vector<std::uint64_t>& sizes,
                                     std::uint64_t budget) {
  // Documents keep their order and are never split, so one above the budget gets a group of its
  // own. Sizes 40, 50, 20, 200, 10 with a budget of 100 give the ends 2, 3, 4, 5.
  std::vector<std::size_t> ends;
  if (sizes.empty()) return ends;
  std::uint64_t total = sizes[0];
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    // total <= budget or a single oversized document; compare without overflow
    if (total <= budget && sizes[i] <= budget - total) {
      total += sizes[i];
    } else {
      // Document i did not fit: it ends the open group, as its exclusive end, and starts the next
      // one.
      ends.push_back(i);
      total = sizes[i];
    }
  }
  // The last group is still open when the loop ends, so its end is added here.
  ends.push_back(sizes.size());
  return ends;
}

std::uint64_t compact_all_overlays(CollectionRegistry& registry) {
  std::uint64_t count = 0;
  for (const auto& c : registry.snapshot()) {
    if (!c->is_realtime() || c->current_overlay()->empty()) continue;
    CompactionResult r = c->compact_overlay();
    if (registry.hooks().compaction_observed) {
      // The hook takes seconds: 250 ms is passed as 0.25, and a result without a time as 0.
      registry.hooks().compaction_observed(c->name(),
                                           static_cast<double>(r.compact_ms.value_or(0)) / 1000.0);
    }
    if (persists(registry.data_dir(), *c)) {
      save_detached(*registry.data_dir(), c, registry.hooks(), std::move(r.purged_ids),
                    "Failed to persist index after compaction");
    }
    ++count;
  }
  // Done once after the whole pass, and not at all when it found nothing to fold.
  if (count > 0) purge_allocator_caches();
  return count;
}

bool compact_segments(const std::optional<std::filesystem::path>& data_dir,
                      const std::shared_ptr<Collection>& collection, const StorageHooks& hooks) {
  const std::string& name = collection->name();
  // Held to the publication: no other bundle writer's result is replaced unseen.
  auto bundle_lock = collection->lock_bundle_writes();
  // An overlay compaction waits for the lock, or a drop has taken the flag for good: either
  // way this round writes nothing.
  if (collection->compacting.load()) return false;
  // Read under the bundle lock, so it is still the current bundle when its replacement is stored.
  const BundlePtr old = collection->current_bundle();
  const std::size_t segments = old->segments.size();
  if (segments < kMinSegmentsToCompact) return false;
  // Tested before live_documents, which brings all live documents into memory at once.
  if (old->doc_count > kSafeRebuildCap) {
    log::debug(kTarget, "skipping segment compaction: collection larger than the safe rebuild cap",
               {{"collection", name},
                {"segments", segments},
                {"docs", old->doc_count},
                {"cap", kSafeRebuildCap}});
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<schema::TypedDocument> docs = live_documents(*old, nullptr);
  std::vector<std::uint64_t> sizes;
  sizes.reserve(docs.size());
  for (const auto& d : docs) sizes.push_back(estimated_document_bytes(d));
  const std::vector<std::size_t> groups = plan_groups(sizes);
  // Rebuilding pays only if it lowers the count: 8 segments that plan into 8 groups are left
  // alone, 7 groups are built.
  if (groups.size() >= segments) {
    log::debug(kTarget, "skipping segment compaction: byte budget cannot reduce segment count",
               {{"collection", name},
                {"segments", segments},
                {"docs", old->doc_count},
                {"groups", groups.size()}});
    return false;
  }
  const bool persistent = persists(data_dir, *collection);
  std::uint64_t generation = 0;
  // Separate from `persistent`: a failed claim only stops the build from using the directory, and
  // the finished bundle is still handed to the save.
  bool on_disk = persistent;
  if (persistent && hooks.claim_segment_generation) {
    auto g = hooks.claim_segment_generation(*data_dir, name);
    if (g) {
      generation = *g;
    } else {
      on_disk = false;
      log::warn(kTarget, "failed to claim generation for compaction; rebuilding with heap text",
                {{"collection", name}, {"error", g.error().message}});
    }
  }

  index::IndexBundle next;
  // The schema is read once, so that all new segments are built with the one the bundle carries.
  next.schema = collection->schema();
  next.generation = generation;
  std::size_t begin = 0;
  std::uint64_t base = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Moves the documents of [begin, groups[g]) out of `docs`, so each group's range can be
    // consumed only once.
    std::vector<schema::TypedDocument> part(std::make_move_iterator(docs.begin() + begin),
                                            std::make_move_iterator(docs.begin() + groups[g]));
    // Numbers restart at 0 in each segment, and doc_offset places the segment in the bundle. With
    // group ends 2 and 5, the second segment holds numbers 0 to 2 at offset 2.
    for (std::size_t i = 0; i < part.size(); ++i)
      part[i].doc_number = static_cast<std::uint32_t>(i);
    begin = groups[g];
    std::optional<std::string> dir;
    std::optional<std::string> key;
    if (on_disk) {
      dir = data_dir->string();
      // Generation 0 means none was claimed. For a collection "books" and g = 3, generation 12
      // gives books/segments/gen_12/seg_00000003, and 0 gives books/segments/seg_00000003.
      key = generation != 0 ? fmt::format("{}/segments/gen_{}/seg_{:08}", name, generation, g)
                            : fmt::format("{}/segments/seg_{:08}", name, g);
    }
    index::IndexSegment seg = builder::build_segment(*next.schema, std::move(part), dir, key);
    seg.doc_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(base, UINT32_MAX));
    base += seg.doc_count();
    next.segments.push_back(std::make_shared<const index::IndexSegment>(std::move(seg)));
    // Only live documents were carried over, so each delete set starts empty; one is added per
    // segment to keep both lists aligned.
    next.deleted.emplace_back();
  }
  next.doc_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(base, UINT32_MAX));
  collection->store_bundle_locked(std::move(next));
  // Released before logging, hooks and the save, so other bundle writers do not wait for them.
  bundle_lock.unlock();

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::info(kTarget, "Segment compaction",
            {{"collection", name},
             {"original_segments", segments},
             {"new_segments", groups.size()},
             {"docs", old->doc_count},
             {"elapsed_ms", elapsed_ms}});
  if (hooks.compaction_observed) {
    hooks.compaction_observed(name, static_cast<double>(elapsed_ms) / 1000.0);
  }
  if (persistent) {
    // No overlay entries were folded here, so the list of ids is empty.
    save_detached(*data_dir, collection, hooks, {},
                  "Failed to persist bundle after segment compaction");
  }
  return true;
}

}  // namespace halvex::collection
