// persist_bundle: saves a collection's IndexBundle as generation directories and a manifest,
// then prunes what older saves left behind.
//
// Order of one save (under the collection's save lock):
//   1. a one-segment bundle whose segment, or the base of its batch write
//      (IndexBundle::appended), is on record as the directories 0..k-1 of the generation the
//      manifest names stays in that generation: only the write's added documents are saved,
//      as directory k, and its left-out documents join the parts' deletion masks, while
//      append_fits allows it (the file kOneSegmentMarker in gen_<g> tells a load to merge
//      those directories back into the one segment); directory k may have been written
//      ahead by prewrite_appended_part. Otherwise:
//   2. claim a generation when the bundle has none and is not persisted;
//   3. save every segment to indexes/<c>/segments/gen_<g>/seg_<i:08> (not when persisted). A
//      segment object that an earlier save or load of the collection recorded gets the files
//      it was saved as by hard link (saved again when linking fails);
//   4. fsync gen_<g> and segments/, write manifest.bin atomically, fsync both again;
//   5. prune other gen_<n> directories (and older-layout seg_ entries when g != 0), the same
//      in text/<c>/segments, and seg_<i> directories at or above the segment count.
// A reader that follows the manifest thus always finds a complete generation, also after a
// power loss between any two steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {

// The segment writer persist_bundle and the streaming build use: (data_dir, segment_key,
// segment) -> elapsed time. Tests pass stand-ins.
using SegmentSaver = std::function<Result<std::chrono::nanoseconds>(
    const std::string&, const std::string&, const index::IndexSegment&)>;
// The segment reader: (data_dir, segment_key, schema) -> the segment, nullopt when nothing
// is stored there, or an error (ErrorKind::InvalidData for corrupt files).
using SegmentLoader = std::function<Result<std::optional<index::IndexSegment>>(
    const std::string&, const std::string&, const schema::Schema&)>;

// The lock every save of `collection` holds: while it is held, no save of the collection
// writes or prunes its index files.
std::mutex& bundle_save_lock(std::string_view collection);

// Whether a save of `bundle` now may keep the files of its batch write's base and write only
// the added documents (IndexBundle::appended); false means it writes the segment whole, and
// `appended` is of no use to it. Records of other saves may change the answer until the save
// takes the collection's save lock. Any thread.
bool save_may_append(const std::string& data_dir, std::string_view collection,
                     const index::IndexBundle& bundle);

// save_may_append for the bundle of a batch write whose record is `appended`, before that
// bundle exists (while its merge runs).
bool save_may_append(const std::string& data_dir, std::string_view collection,
                     const index::AppendedSegment& appended);

// save_segment of the component files.
const SegmentSaver& default_segment_saver();

// Saves `bundle` for `collection` (see the order above) and returns the elapsed time from
// before the lock was taken. Does not change the bundle: an unpersisted bundle with
// generation 0 claims a new generation on every call. Errors: the name check (BadRequest),
// or the I/O error of creating directories, claiming, saving a segment, writing the
// manifest or syncing directories; pruning never fails the save. Saves of one collection
// are serialised; different collections save in parallel. Any thread.
Result<std::chrono::nanoseconds> persist_bundle(const std::string& data_dir,
                                                std::string_view collection,
                                                const index::IndexBundle& bundle,
                                                const SegmentSaver& save = default_segment_saver());

// Writes the new documents' part of a batch write (`appended.added`) where a save of the
// write's bundle puts it when that save keeps the base's parts in the generation the manifest
// names, ahead of that save (while the write's merge runs). True when it wrote the part; false
// when that save would not append in place, or adds no part, and nothing was written. The
// next persist_bundle of the collection takes the part as written when it appends exactly
// `appended.added` at that place; any other save writes what it needs as if nothing had been
// written there. The manifest never names a part no save took, and saves prune such
// directories. Errors: the name check or the write's, with what it wrote removed. Holds the
// collection's save lock. Any thread.
Result<bool> prewrite_appended_part(const std::string& data_dir, std::string_view collection,
                                    const index::AppendedSegment& appended,
                                    const SegmentSaver& save = default_segment_saver());

// One saved directory of a segment: its key (relative to "<data_dir>/indexes"), document
// count and offset as the manifest lists them, its deletion mask, and whether a later
// generation may take its files by hard link.
struct SavedPart {
  std::string key;
  std::uint32_t doc_count = 0;
  std::uint32_t doc_offset = 0;
  Roaring deleted;
  bool linkable = true;
};

// At most this many parts hold one segment on disk; past that a save writes it whole.
inline constexpr std::size_t kMaxSavedParts = 64;
// The empty file in gen_<g> saying that the generation's segment directories are the parts
// of one segment (written before the manifest that names them).
inline constexpr std::string_view kOneSegmentMarker = "one_segment";

// Records what load_index_bundle read from `generation`, next to what saves of the collection
// recorded: the loaded segments as saved at their positions (`positions[i]` for segment i
// when given, else i), or, with `merged`, that one segment as all of them (their deletion
// masks included). Later saves link those files while the segment objects live.
void note_loaded_segments(const std::string& data_dir, std::string_view collection,
                          const index::IndexBundle& loaded, std::uint64_t generation,
                          const std::shared_ptr<const index::IndexSegment>& merged,
                          std::span<const std::uint32_t> positions = {});

// Records that `copy` holds what `original` holds (a packed copy): where the original's files
// are known, the copy is linked from them as well.
void note_segment_copy(const std::shared_ptr<const index::IndexSegment>& original,
                       const std::shared_ptr<const index::IndexSegment>& copy);

// Removes a stale directory (recursively) or file; a failure only logs the DEBUG event
// "failed to prune stale {label}" with `collection`, `path` and `error`.
void prune_stale_dir(std::string_view collection, const std::filesystem::path& path,
                     std::string_view label);

// The body of the thread that saves a collection after an overlay compaction: persists the
// bundle; on failure logs the ERROR event "Failed to persist index after compaction"
// (target halvex::collection::compaction, fields `collection`, `error`); on success calls
// `on_saved` with the elapsed seconds, where the caller records the save time and observes
// its duration histogram.
void persist_after_overlay_compaction(const std::string& data_dir, const std::string& collection,
                                      std::shared_ptr<const index::IndexBundle> bundle,
                                      const std::function<void(double seconds)>& on_saved);

}  // namespace halvex::persistence
