// load_index_bundle: a collection's saved segments, deletion masks and generation read back
// into an IndexBundle.
//
// With indexes/<c>/segments/manifest.bin the segments are read from the directories it names
// (gen_<g>/seg_<i:08>, or seg_<i:08> for generation 0); without it, indexes/<c> itself is
// read as one segment of the older single-index layout. A generation holding the file
// kOneSegmentMarker loads as one segment: its directories merged in order, their deleted
// documents left out.
//
// A segment whose files are invalid (the loader's ErrorKind::InvalidData) is quarantined:
// its directory is renamed to indexes/<c>/<name>.corrupt-<unix seconds> with an ERROR event,
// never deleted, and the other segments are kept; the kept ones are then saved as a new
// generation (their files linked), so the loss is reported by the load that found it and not
// again. An environment error (ErrorKind::Io and the rest), or a named segment directory that
// is not there, fails the load and leaves every file as it is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "persistence/bundle_persist.hpp"
#include "schema/schema_def.hpp"

namespace halvex::persistence {

// load_segment of the component files.
const SegmentLoader& default_segment_loader();

// The stored bundle of `collection`, nullopt when nothing is stored (also when an
// older-layout index or a damaged manifest was quarantined), or an error: the name check
// (BadRequest), reading the manifest or a segment failing for the environment (unchanged).
// A manifest that cannot be read or parsed (its container, its JSON, a segment count over
// u32, a deletion mask) is moved aside as "manifest.bin.corrupt-<unix seconds>" with an
// ERROR event. A named segment that is absent (the loader finds nothing stored there) fails
// the load with ErrorKind::NotFound "index segments named by <manifest> are missing: <dirs>"
// before anything is moved: the manifest, the other segments and every other generation stay
// as they are, for the operator (start-up stops on it). A named segment that is corrupt is
// quarantined and left out: the others are served, with one ERROR event "Index segments lost;
// serving the remaining segments" (fields segments_lost, segments_kept, docs_lost: the live
// documents the manifest gave the lost segments). The load then saves the remaining bundle
// (persist_bundle with `save`, the kept segments linked from their files) so that the next
// load finds a manifest naming only what is there; when that save fails (WARN "Failed to save
// the segments kept after a loss"), the next load finds the segment absent. Such a bundle
// has generation 0 and is not persisted, so the next save writes a new generation. A bundle
// from a manifest carries its generation and `persisted`; one from the older layout has
// generation 0 and is not persisted, so the next save writes the segment layout. Runs on the
// calling thread; nothing on disk changes except a quarantine and the save that follows it,
// and the removal (INFO event with `path`) of "manifest.bin.<n>.tmp" files in
// indexes/<c>/segments that a save cut short left behind.
Result<std::optional<index::IndexBundle>> load_index_bundle(
    const std::string& data_dir, std::string_view collection,
    std::shared_ptr<const schema::Schema> schema,
    const SegmentLoader& load = default_segment_loader(),
    const SegmentSaver& save = default_segment_saver());

}  // namespace halvex::persistence
