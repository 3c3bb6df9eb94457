// persist_bundle, its per-collection lock and the pruning of stale generations.
#include "persistence/bundle_persist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "persistence/manifest.hpp"
#include "persistence/segment_generation.hpp"
#include "persistence/segment_save.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "halvex::persistence::index";

// Collection name -> its save lock. Entries live as long as the process.
std::mutex& save_lock_for(std::string_view collection) {
  static std::mutex table_mutex;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& slot = table[std::string(collection)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Entry names of `dir` that are valid UTF-8; empty when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (common::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

// Removes gen_<n> entries with n != g that no build has claimed and, when g != 0,
// older-layout seg_ entries.
void prune_generations(const std::string& data_dir, std::string_view collection,
                       const fs::path& dir, std::uint64_t g, std::string_view label) {
  for (const auto& name : list_names(dir)) {
    auto n = parse_generation_name(name);
    const bool stale_gen = n && *n != g && !generation_claimed(data_dir, collection, *n);
    const bool old_layout = g != 0 && name.starts_with("seg_");
    if (stale_gen || old_layout) prune_stale_dir(collection, dir / name, label);
  }
}

// Where segment objects were last saved, per collection: a later generation takes a saved
// segment's files by hard link instead of writing them again. An entry names its segment by
// a weak pointer, so a new segment at a freed address never matches an old entry.
struct SavedSegment {
  std::weak_ptr<const index::IndexSegment> segment;
  // The segment's documents are the parts' live documents in order (one part with no
  // deletions when it was saved as it is).
  std::vector<SavedPart> parts;
};

std::mutex saved_table_mutex;
std::unordered_map<std::string, std::vector<SavedSegment>>& saved_table() {
  static std::unordered_map<std::string, std::vector<SavedSegment>> table;
  return table;
}

// A part written ahead of the save that appends it (prewrite_appended_part), per collection:
// where, and the segment written there. Taken (and so voided) by the collection's next save.
struct Prewritten {
  std::string key;
  std::weak_ptr<const index::IndexSegment> added;
};

std::unordered_map<std::string, Prewritten>& prewritten_table() {  // under saved_table_mutex
  static std::unordered_map<std::string, Prewritten> table;
  return table;
}

bool same_object(const std::weak_ptr<const index::IndexSegment>& a,
                 const std::weak_ptr<const index::IndexSegment>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::string table_key(std::string_view data_dir, std::string_view collection) {
  return fmt::format("{}\n{}", data_dir, collection);
}

// The parts `segment` was last saved as, if any.
std::optional<std::vector<SavedPart>> saved_parts_of(
    const std::string& data_dir, std::string_view collection,
    const std::weak_ptr<const index::IndexSegment>& segment) {
  std::lock_guard guard(saved_table_mutex);
  auto it = saved_table().find(table_key(data_dir, collection));
  if (it == saved_table().end()) return std::nullopt;
  for (const SavedSegment& e : it->second) {
    if (same_object(e.segment, segment)) return e.parts;
  }
  return std::nullopt;
}

std::optional<Prewritten> take_prewritten(const std::string& data_dir,
                                          std::string_view collection) {
  std::lock_guard guard(saved_table_mutex);
  auto it = prewritten_table().find(table_key(data_dir, collection));
  if (it == prewritten_table().end()) return std::nullopt;
  Prewritten p = std::move(it->second);
  prewritten_table().erase(it);
  return p;
}

void record_prewritten(const std::string& data_dir, std::string_view collection, Prewritten p) {
  std::lock_guard guard(saved_table_mutex);
  prewritten_table()[table_key(data_dir, collection)] = std::move(p);
}

// Packed copies noted as (original, copy), under saved_table_mutex: a copy made while its
// original's save is under way is recorded with the original when that save ends.
std::vector<std::pair<std::weak_ptr<const index::IndexSegment>,
                      std::weak_ptr<const index::IndexSegment>>>&
noted_copies() {
  static std::vector<std::pair<std::weak_ptr<const index::IndexSegment>,
                               std::weak_ptr<const index::IndexSegment>>>
      copies;
  return copies;
}

void record_saved(const std::string& data_dir, std::string_view collection,
                  std::vector<SavedSegment> entries) {
  std::lock_guard guard(saved_table_mutex);
  auto& copies = noted_copies();
  std::erase_if(copies, [](const auto& c) { return c.second.expired(); });
  const std::size_t n = entries.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [original, copy] : copies) {
      if (same_object(original, entries[i].segment)) entries.push_back({copy, entries[i].parts});
    }
  }
  saved_table()[table_key(data_dir, collection)] = std::move(entries);
}

// A text column records the absolute path of its backing file, which belongs to the
// generation it was saved under: such a segment is written again, never linked.
bool linkable(const index::IndexSegment& segment) {
  return std::none_of(
      segment.docs.columns.begin(), segment.docs.columns.end(),
      [](const index::DocColumn& c) { return c.kind() == index::DocColumn::Kind::Text; });
}

SavedPart whole_part(std::string key, const index::IndexSegment& segment) {
  return {std::move(key), segment.doc_count(), segment.doc_offset, Roaring(), linkable(segment)};
}

// Hard links in `to` (created) of every file under `from`, directories made alike and synced.
// On any failure what was made is removed and the error returned.
Status link_segment_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto undo = [&](Error e) -> Status {
    std::error_code ignore;
    fs::remove_all(to, ignore);
    return fail(std::move(e));
  };
  if (!fs::is_directory(from, ec)) {
    return fail(Error(ErrorKind::NotFound, from.string() + " is not a directory"));
  }
  fs::create_directories(to, ec);
  if (ec) return undo(Error::from_errno(ec.value(), "create " + to.string() + ": "));
  std::vector<fs::path> dirs{to};
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / fs::relative(it->path(), from, ec);
    if (ec) break;
    if (it->is_directory(ec)) {
      fs::create_directory(target, ec);
      dirs.push_back(target);
    } else if (it->is_regular_file(ec)) {
      fs::create_hard_link(it->path(), target, ec);
    } else if (!ec) {
      return undo(Error(ErrorKind::Io, "not a regular file: " + it->path().string()));
    }
    if (ec) break;
  }
  if (ec) return undo(Error::from_errno(ec.value(), "link " + from.string() + ": "));
  for (const fs::path& d : dirs) {
    if (auto st = common::file_io().fsync_dir(d.string()); !st) return undo(st.error());
  }
  return {};
}

// `parts` with the documents of `gone` (numbered as the documents the parts hold, live ones
// in order) added to their deletion masks.
std::vector<SavedPart> with_deleted(std::vector<SavedPart> parts, const Roaring& gone) {
  if (gone.isEmpty()) return parts;
  std::uint64_t first = 0;  // number of the part's first live document
  for (SavedPart& p : parts) {
    Roaring live;
    live.addRange(0, p.doc_count);
    live -= p.deleted;
    const std::uint64_t n = live.cardinality();
    const bool whole = p.deleted.isEmpty();
    for (auto it = gone.begin(); it != gone.end(); ++it) {
      const std::uint64_t d = *it;
      if (d < first) continue;
      if (d >= first + n) break;
      const auto rank = static_cast<std::uint32_t>(d - first);
      std::uint32_t at = rank;
      if (!whole) live.select(rank, &at);
      p.deleted.add(at);
    }
    first += n;
  }
  return parts;
}

std::uint64_t live_docs(const std::vector<SavedPart>& parts) {
  std::uint64_t n = 0;
  for (const SavedPart& p : parts) {
    n += p.doc_count - std::min<std::uint64_t>(p.doc_count, p.deleted.cardinality());
  }
  return n;
}

// Whether `parts` (a saved segment) take `added` documents and `dropped` deletions as one
// more part: while the parts stay few and what came after the first part, deletions
// included, stays below that part's size. Otherwise the whole segment is written again, so
// every document is written a bounded number of times on average.
bool append_fits(const std::vector<SavedPart>& parts, std::uint64_t added, std::uint64_t dropped) {
  if (parts.empty() || parts.size() + 1 > kMaxSavedParts) return false;
  if (!std::all_of(parts.begin(), parts.end(), [](const SavedPart& p) { return p.linkable; })) {
    return false;
  }
  std::uint64_t later = added + dropped;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    later += parts[i].deleted.cardinality() + (i > 0 ? parts[i].doc_count : 0);
  }
  return later < parts.front().doc_count;
}

// The parts of the base of the batch write `app` when its added documents may be saved as one
// more part of them (the base's files kept, its left-out documents masked), given the
// document count of the write's merged segment.
std::optional<std::vector<SavedPart>> appendable_parts(const std::string& data_dir,
                                                       std::string_view collection,
                                                       const index::AppendedSegment& app,
                                                       std::uint64_t merged_docs) {
  if (!app.added) return std::nullopt;
  auto parts = saved_parts_of(data_dir, collection, app.base);
  if (!parts || !append_fits(*parts, app.added->doc_count(), app.dropped.cardinality()) ||
      live_docs(*parts) + app.added->doc_count() != app.dropped.cardinality() + merged_docs) {
    return std::nullopt;
  }
  return parts;
}

// appendable_parts of `bundle`'s batch write.
std::optional<std::vector<SavedPart>> appendable_base(const std::string& data_dir,
                                                      std::string_view collection,
                                                      const index::IndexBundle& bundle) {
  const index::AppendedSegment* app = bundle.appended.get();
  if (app == nullptr || bundle.segments.size() != 1) return std::nullopt;
  return appendable_parts(data_dir, collection, *app, bundle.segments[0]->doc_count());
}

// The document count of the segment a merge makes of `app`'s base without its dropped
// documents, followed by its added ones; nullopt when the base is gone.
std::optional<std::uint64_t> merged_doc_count(const index::AppendedSegment& app) {
  const auto base = app.base.lock();
  if (!base || !app.added) return std::nullopt;
  const std::uint64_t dropped = app.dropped.cardinality();
  if (dropped > base->doc_count()) return std::nullopt;
  return base->doc_count() - dropped + app.added->doc_count();
}

// The generation of `parts` when they are the directories 0..k-1 of one generation, in order.
std::optional<std::uint64_t> generation_of(const std::vector<SavedPart>& parts,
                                           std::string_view collection) {
  if (parts.empty()) return std::nullopt;
  const std::string first = parts.front().key;
  const std::string prefix = fmt::format("{}/segments/gen_", collection);
  if (!first.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(first).substr(prefix.size());
  const auto g = parse_generation_name(fmt::format("gen_{}", rest.substr(0, rest.find('/'))));
  if (!g || *g == 0) return std::nullopt;
  for (std::size_t j = 0; j < parts.size(); ++j) {
    if (parts[j].key != segment_key(collection, *g, static_cast<std::uint32_t>(j))) {
      return std::nullopt;
    }
  }
  return g;
}

// The generation of `parts` when they are the directories 0..k-1 of the generation that the
// manifest on disk names now, and all it names.
std::optional<std::uint64_t> current_generation_of(const std::vector<SavedPart>& parts,
                                                   std::string_view collection,
                                                   const fs::path& segments) {
  std::optional<std::uint64_t> g = generation_of(parts, collection);
  if (!g) return std::nullopt;
  auto on_disk = read_manifest_file((segments / "manifest.bin").string());
  if (!on_disk || on_disk->generation != *g || on_disk->segment_count != parts.size()) {
    return std::nullopt;
  }
  return g;
}

// Whether every directory a manifest of the persisted `bundle` names is there.
bool persisted_dirs_present(const std::string& data_dir, std::string_view collection,
                            const index::IndexBundle& bundle, const fs::path& indexes) {
  std::error_code ec;
  auto present = [&](const std::string& key) { return fs::is_directory(indexes / key, ec); };
  if (bundle.segments.size() == 1) {
    if (auto parts = saved_parts_of(data_dir, collection, bundle.segments[0])) {
      return std::all_of(parts->begin(), parts->end(),
                         [&](const SavedPart& p) { return present(p.key); });
    }
  }
  for (std::size_t i = 0; i < bundle.segments.size(); ++i) {
    if (!present(segment_key(collection, bundle.generation, static_cast<std::uint32_t>(i)))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void note_loaded_segments(const std::string& data_dir, std::string_view collection,
                          const index::IndexBundle& loaded, std::uint64_t generation,
                          const std::shared_ptr<const index::IndexSegment>& merged,
                          std::span<const std::uint32_t> positions) {
  std::vector<SavedSegment> entries;
  for (std::size_t i = 0; i < loaded.segments.size(); ++i) {
    const auto position = i < positions.size() ? positions[i] : static_cast<std::uint32_t>(i);
    SavedPart part = whole_part(segment_key(collection, generation, position), *loaded.segments[i]);
    if (!merged) {
      entries.push_back({loaded.segments[i], {std::move(part)}});
      continue;
    }
    if (entries.empty()) entries.push_back({merged, {}});
    if (i < loaded.deleted.size()) part.deleted = loaded.deleted[i];
    entries.front().parts.push_back(std::move(part));
  }
  // Added to what saves recorded: the loaded files are those of the current generation.
  std::lock_guard guard(saved_table_mutex);
  auto& list = saved_table()[table_key(data_dir, collection)];
  std::erase_if(list, [](const SavedSegment& e) { return e.segment.expired(); });
  for (auto& e : entries) list.push_back(std::move(e));
}

void note_segment_copy(const std::shared_ptr<const index::IndexSegment>& original,
                       const std::shared_ptr<const index::IndexSegment>& copy) {
  std::lock_guard guard(saved_table_mutex);
  for (auto& [key, list] : saved_table()) {
    const std::size_t n = list.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (same_object(list[i].segment, original)) list.push_back({copy, list[i].parts});
    }
  }
  std::erase_if(noted_copies(), [](const auto& c) { return c.second.expired(); });
  noted_copies().emplace_back(original, copy);
}

const SegmentSaver& default_segment_saver() {
  static const SegmentSaver saver = [](const std::string& data_dir, const std::string& key,
                                       const index::IndexSegment& segment) {
    return save_segment(data_dir, key, segment);
  };
  return saver;
}

void prune_stale_dir(std::string_view collection, const fs::path& path, std::string_view label) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(path, ec);  // follows symbolic links
  if (is_dir) {
    fs::remove_all(path, ec);
  } else {
    ec.clear();
    fs::remove(path, ec);
  }
  if (ec) {
    log::debug(kTarget, fmt::format("failed to prune stale {}", label),
               {{"collection", collection}, {"path", path.string()}, {"error", ec.message()}});
  }
}

std::mutex& bundle_save_lock(std::string_view collection) { return save_lock_for(collection); }

bool save_may_append(const std::string& data_dir, std::string_view collection,
                     const index::IndexBundle& bundle) {
  return appendable_base(data_dir, collection, bundle).has_value();
}

bool save_may_append(const std::string& data_dir, std::string_view collection,
                     const index::AppendedSegment& appended) {
  const auto merged = merged_doc_count(appended);
  return merged && appendable_parts(data_dir, collection, appended, *merged).has_value();
}

Result<bool> prewrite_appended_part(const std::string& data_dir, std::string_view collection,
                                    const index::AppendedSegment& appended,
                                    const SegmentSaver& save) {
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  const auto merged = merged_doc_count(appended);
  if (!merged || appended.added->doc_count() == 0) return false;
  std::lock_guard lock(save_lock_for(collection));
  // Where persist_bundle's in-place append puts the part.
  auto parts = appendable_parts(data_dir, collection, appended, *merged);
  if (!parts) return false;
  const auto g = current_generation_of(*parts, collection, segments_dir(data_dir, collection));
  if (!g) return false;
  const std::string key = segment_key(collection, *g, static_cast<std::uint32_t>(parts->size()));
  const fs::path at = fs::path(data_dir) / "indexes" / key;
  (void)take_prewritten(data_dir, collection);
  std::error_code ec;
  fs::remove_all(at, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "remove " + key + ": "));
  auto written = save(data_dir, key, *appended.added);
  if (!written) {
    fs::remove_all(at, ec);
    return fail(written.error());
  }
  record_prewritten(data_dir, collection, {key, appended.added});
  return true;
}

Result<std::chrono::nanoseconds> persist_bundle(const std::string& data_dir,
                                                std::string_view collection,
                                                const index::IndexBundle& bundle,
                                                const SegmentSaver& save) {
  const auto started = common::steady_now();
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  std::lock_guard lock(save_lock_for(collection));
  // A part written ahead of this save, used when it is the one this save appends.
  const std::optional<Prewritten> prewritten = take_prewritten(data_dir, collection);

  const fs::path segments = segments_dir(data_dir, collection);
  std::error_code ec;
  fs::create_directories(segments, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + segments.string() + ": "));

  std::uint64_t g = bundle.generation;
  bool persisted = bundle.persisted;
  // Parts of one segment that no record names any more cannot be listed again: such a
  // bundle is written whole into a new generation.
  if (persisted && g != 0 && bundle.segments.size() == 1 &&
      !saved_parts_of(data_dir, collection, bundle.segments[0]) &&
      fs::exists(segments / fmt::format("gen_{}", g) / kOneSegmentMarker, ec)) {
    persisted = false;
    g = 0;
  }
  const fs::path indexes = fs::path(data_dir) / "indexes";
  // A persisted bundle is named again only while its directories are there: one whose files
  // are gone is written whole into a new generation, never named by a manifest without them.
  if (persisted && !persisted_dirs_present(data_dir, collection, bundle, indexes)) {
    log::warn(kTarget, "saved segment directories missing; writing the index again",
              {{"collection", collection}, {"generation", g}});
    persisted = false;
    g = 0;
  }
  // Per segment, the parts it is saved as in generation g.
  std::vector<SavedSegment> saved(bundle.segments.size());
  std::uint32_t next = 0;  // position of the next part
  auto key_at = [&](std::uint32_t i) { return segment_key(collection, g, i); };
  // Links `parts` (saved under earlier keys) into the next positions; false when one fails,
  // with the links made removed (a save into a linked directory must not reach the earlier
  // generation's files).
  auto link_parts = [&](std::vector<SavedPart>& parts) {
    for (std::uint32_t j = 0; j < parts.size(); ++j) {
      const std::string to = key_at(next + j);
      auto linked = link_segment_dir(indexes / parts[j].key, indexes / to);
      if (!linked) {
        log::debug(kTarget, "segment files not linked; saving them again",
                   {{"collection", collection},
                    {"from", parts[j].key},
                    {"error", linked.error().message}});
        std::error_code ignore;
        for (std::uint32_t k = 0; k < j; ++k) fs::remove_all(indexes / key_at(next + k), ignore);
        return false;
      }
      parts[j].key = to;
    }
    next += static_cast<std::uint32_t>(parts.size());
    return true;
  };
  // A one-segment bundle whose segment, or the segment its batch write started from, is on
  // record as the directories 0..k-1 of the current generation stays in that generation:
  // nothing already there is written or changed, new documents go into directory k, and the
  // manifest (replaced atomically) names the new set.
  bool in_place = false;
  if (!persisted && g == 0 && bundle.segments.size() == 1) {
    const auto& segment = bundle.segments[0];
    const index::AppendedSegment* app = bundle.appended.get();
    std::optional<std::vector<SavedPart>> parts = saved_parts_of(data_dir, collection, segment);
    const bool itself = parts.has_value();
    if (!itself) parts = appendable_base(data_dir, collection, bundle);
    // Only over what the manifest on disk names now.
    const std::optional<std::uint64_t> current =
        parts ? current_generation_of(*parts, collection, segments) : std::nullopt;
    if (current) {
      in_place = true;
      g = *current;
      saved[0].segment = segment;
      if (itself) {
        saved[0].parts = std::move(*parts);
      } else {
        saved[0].parts = with_deleted(std::move(*parts), app->dropped);
        if (app->added->doc_count() > 0) {
          const std::string key = key_at(static_cast<std::uint32_t>(saved[0].parts.size()));
          const bool written_ahead =
              prewritten && prewritten->key == key && same_object(prewritten->added, app->added);
          if (!written_ahead) {
            // What an interrupted save may have left at that place goes first.
            fs::remove_all(indexes / key, ec);
            if (ec) return fail(Error::from_errno(ec.value(), "remove " + key + ": "));
            auto written = save(data_dir, key, *app->added);
            if (!written) return fail(written.error());
          }
          saved[0].parts.push_back(whole_part(key, *app->added));
        }
      }
    }
  }
  if (!persisted && !in_place) {
    // Links only into a generation of its own: an unpersisted bundle that names a generation
    // writes its segments there as they are.
    const bool fresh_generation = g == 0;
    if (g == 0) {
      auto claimed = claim_segment_generation(data_dir, collection);
      if (!claimed) return fail(claimed.error());
      g = *claimed;
    }
    for (std::size_t i = 0; i < bundle.segments.size(); ++i) {
      const auto& segment = bundle.segments[i];
      saved[i].segment = segment;
      if (fresh_generation) {
        // A segment saved before keeps its files: the new generation links them.
        if (auto earlier = saved_parts_of(data_dir, collection, segment);
            earlier && std::all_of(earlier->begin(), earlier->end(),
                                   [](const SavedPart& p) { return p.linkable; })) {
          if (link_parts(*earlier)) {
            saved[i].parts = std::move(*earlier);
            continue;
          }
        }
        // A batch write's segment: its base's files, the left-out documents marked deleted,
        // and the new documents' segment as one more part.
        const index::AppendedSegment* app = bundle.appended.get();
        if (app != nullptr && bundle.segments.size() == 1 && app->added) {
          if (auto base = appendable_base(data_dir, collection, bundle)) {
            std::vector<SavedPart> parts = with_deleted(std::move(*base), app->dropped);
            if (link_parts(parts)) {
              // A write that only deleted adds no part.
              if (app->added->doc_count() > 0) {
                const std::string key = key_at(next++);
                auto written = save(data_dir, key, *app->added);
                if (!written) return fail(written.error());
                parts.push_back(whole_part(key, *app->added));
              }
              saved[i].parts = std::move(parts);
              continue;
            }
          }
        }
      }
      const std::string key = key_at(next++);
      auto written = save(data_dir, key, *segment);
      if (!written) return fail(written.error());
      saved[i].parts.push_back(whole_part(key, *segment));
    }
  } else if (persisted) {
    for (std::size_t i = 0; i < bundle.segments.size(); ++i) {
      saved[i].segment = bundle.segments[i];
      // A loaded bundle of one segment may be saved as several parts of this generation.
      if (bundle.segments.size() == 1) {
        if (auto earlier = saved_parts_of(data_dir, collection, bundle.segments[i])) {
          saved[i].parts = std::move(*earlier);
          continue;
        }
      }
      saved[i].parts.push_back(
          whole_part(key_at(static_cast<std::uint32_t>(i)), *bundle.segments[i]));
    }
  }

  // The generation's entries must be durable before a manifest names them, and again (the
  // manifest's own rename) before anything it no longer names is removed.
  const fs::path live = g != 0 ? segments / fmt::format("gen_{}", g) : segments;
  auto sync_dirs = [&]() -> Status {
    if (g != 0 && fs::is_directory(live, ec)) {
      if (auto st = common::file_io().fsync_dir(live.string()); !st) return st;
    }
    return common::file_io().fsync_dir(segments.string());
  };
  // The marker that the generation's directories are the parts of one segment.
  const bool parts_of_one = saved.size() == 1 && saved[0].parts.size() > 1;
  if (g != 0) {
    const fs::path marker = live / kOneSegmentMarker;
    if (parts_of_one) {
      if (auto st = common::write_file_atomic(marker.string(), std::string_view()); !st) {
        return fail(st.error());
      }
    } else if (fs::exists(marker, ec)) {
      if (!fs::remove(marker, ec) && ec) {
        return fail(Error::from_errno(ec.value(), "remove " + marker.string() + ": "));
      }
    }
  }
  if (auto st = sync_dirs(); !st) return fail(st.error());
  // Each segment's own deletions join the masks of the parts that hold those documents.
  SegmentsManifest manifest;
  manifest.generation = g;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const Roaring none;
    const Roaring& deleted = i < bundle.deleted.size() ? bundle.deleted[i] : none;
    for (const SavedPart& p : with_deleted(saved[i].parts, deleted)) {
      manifest.base_doc_ids.push_back(p.doc_offset);
      manifest.doc_counts.push_back(p.doc_count);
      std::string bytes(p.deleted.getSizeInBytes(true), '\0');
      p.deleted.write(bytes.data(), true);
      manifest.deleted_per_segment_b64.push_back(common::base64_encode(bytes));
    }
  }
  manifest.segment_count = manifest.doc_counts.size();
  if (auto st = write_manifest_file((segments / "manifest.bin").string(), manifest); !st) {
    return fail(st.error());
  }
  if (auto st = sync_dirs(); !st) return fail(st.error());
  record_saved(data_dir, collection, std::move(saved));

  prune_generations(data_dir, collection, segments, g, "segment generation");
  prune_generations(data_dir, collection,
                    fs::path(data_dir) / "text" / fs::path(std::string(collection)) / "segments", g,
                    "text backing generation");
  for (const auto& name : list_names(live)) {
    auto i = parse_segment_name(name);
    if (i && *i >= manifest.segment_count) prune_stale_dir(collection, live / name, "segment dir");
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(common::steady_now() - started);
}

void persist_after_overlay_compaction(const std::string& data_dir, const std::string& collection,
                                      std::shared_ptr<const index::IndexBundle> bundle,
                                      const std::function<void(double seconds)>& on_saved) {
  const auto started = common::steady_now();
  auto saved = persist_bundle(data_dir, collection, *bundle);
  if (!saved) {
    log::error("halvex::collection::compaction", "Failed to persist index after compaction",
               {{"collection", collection}, {"error", saved.error().message}});
    return;
  }
  if (on_saved) {
    on_saved(std::chrono::duration<double>(common::steady_now() - started).count());
  }
}

}  // namespace halvex::persistence
