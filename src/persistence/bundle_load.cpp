// Index bundle loading and the quarantine of corrupt segment directories.
#include "persistence/bundle_load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "builder/segment_merge.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/roaring_portable.hpp"
#include "persistence/manifest.hpp"
#include "persistence/registry_file.hpp"
#include "persistence/segment_generation.hpp"
#include "persistence/segment_load.hpp"

namespace halvex::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "halvex::persistence::index";

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Without the flag: refuse an existing name ourselves (a directory cannot be hard-linked).
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

// Moves `from` to "<into>/<name>.corrupt-<secs>" (".<n>" added when taken) and syncs both
// directories. Returns the new path.
Result<std::string> move_aside(const fs::path& from, const fs::path& into,
                               const std::string& name) {
  const std::string base =
      (into / fmt::format("{}.corrupt-{}", name, common::unix_seconds())).string();
  std::string to = base;
  for (int n = 1;; ++n) {
    const int err = rename_no_replace(from.string(), to);
    if (err == 0) break;
    if (err != EEXIST || n > 1000)
      return fail(Error::from_errno(err, "rename " + from.string() + ": "));
    to = fmt::format("{}.{}", base, n);
  }
  if (auto st = common::file_io().fsync_dir(into.string()); !st) return fail(st.error());
  if (auto st = common::file_io().fsync_dir(from.parent_path().string()); !st)
    return fail(st.error());
  return to;
}

// Quarantines a segment directory of the segment layout under the collection's directory.
Status quarantine_segment(const fs::path& collection_dir, const fs::path& segment_dir,
                          std::string_view collection, const Error& cause) {
  auto moved = move_aside(segment_dir, collection_dir, segment_dir.filename().string());
  if (!moved) return fail(moved.error());
  log::error(kTarget, "Corrupt index segment moved aside",
             {{"collection", collection},
              {"path", segment_dir.string()},
              {"moved_to", *moved},
              {"error", cause.message}});
  return {};
}

// Quarantines an older-layout index: every entry of the collection's directory except
// "segments" and earlier quarantines goes into "<collection>.corrupt-<secs>" inside it.
Status quarantine_old_layout(const fs::path& collection_dir, std::string_view collection,
                             const Error& cause) {
  const std::string base =
      (collection_dir / fmt::format("{}.corrupt-{}", collection, common::unix_seconds())).string();
  std::string target = base;
  for (int n = 1; ::mkdir(target.c_str(), 0777) != 0; ++n) {
    if (errno != EEXIST || n > 1000)
      return fail(Error::from_errno(errno, "create " + target + ": "));
    target = fmt::format("{}.{}", base, n);
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(collection_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "segments" || name.find(".corrupt-") != std::string::npos) continue;
    entries.push_back(it->path());
  }
  if (ec) return fail(Error::from_errno(ec.value(), "list " + collection_dir.string() + ": "));
  for (const auto& entry : entries) {
    const fs::path to = fs::path(target) / entry.filename();
    if (::rename(entry.c_str(), to.c_str()) != 0) {
      return fail(Error::from_errno(errno, "rename " + entry.string() + ": "));
    }
  }
  if (auto st = common::file_io().fsync_dir(target); !st) return st;
  if (auto st = common::file_io().fsync_dir(collection_dir.string()); !st) return st;
  log::error(kTarget, "Corrupt index moved aside",
             {{"collection", collection},
              {"path", collection_dir.string()},
              {"moved_to", target},
              {"error", cause.message}});
  return {};
}

// The loader's answer with corrupt data quarantined: nullopt when nothing is (any longer)
// stored there.
Result<std::optional<index::IndexSegment>> load_or_quarantine(
    const SegmentLoader& load, const std::string& data_dir, const std::string& key,
    const schema::Schema& schema, const fs::path& collection_dir, std::string_view collection,
    bool old_layout) {
  auto loaded = load(data_dir, key, schema);
  if (loaded) return loaded;
  if (loaded.error().kind != ErrorKind::InvalidData) return fail(loaded.error());
  const Status moved =
      old_layout ? quarantine_old_layout(collection_dir, collection, loaded.error())
                 : quarantine_segment(collection_dir, fs::path(data_dir) / "indexes" / key,
                                      collection, loaded.error());
  if (!moved) return fail(moved.error());
  return std::optional<index::IndexSegment>();
}

// Removes the temporary files "manifest.bin.<n>.tmp" that a save cut short (a kill between
// the write and the rename) left in `segments`: no manifest ever names them. Only regular
// files of that exact form inside the directory; a failure is a WARN and leaves the file.
void remove_stale_manifest_temps(const fs::path& segments, std::string_view collection) {
  constexpr std::string_view kPrefix = "manifest.bin.";
  constexpr std::string_view kSuffix = ".tmp";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(segments, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) ||
        name.size() <= kPrefix.size() + kSuffix.size()) {
      continue;
    }
    const std::string_view digits = std::string_view(name).substr(
        kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    stale.push_back(it->path());
  }
  for (const fs::path& path : stale) {
    std::error_code rm;
    if (fs::remove(path, rm)) {
      log::info(kTarget, "Removed a temporary manifest left by an interrupted save",
                {{"collection", collection}, {"path", path.string()}});
    } else if (rm) {
      log::warn(kTarget, "Failed to remove a temporary manifest left by an interrupted save",
                {{"collection", collection}, {"path", path.string()}, {"error", rm.message()}});
    }
  }
}

}  // namespace

const SegmentLoader& default_segment_loader() {
  static const SegmentLoader loader = [](const std::string& data_dir, const std::string& key,
                                         const schema::Schema& schema) {
    return load_segment(data_dir, key, schema);
  };
  return loader;
}

Result<std::optional<index::IndexBundle>> load_index_bundle(
    const std::string& data_dir, std::string_view collection,
    std::shared_ptr<const schema::Schema> schema, const SegmentLoader& load,
    const SegmentSaver& save) {
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  const std::string name(collection);
  const fs::path collection_dir = fs::path(data_dir) / "indexes" / name;
  const std::string manifest_path = segments_dir(data_dir, collection) + "/manifest.bin";
  {
    // Under the save lock: a save running beside a resume's load keeps its own temporary file.
    std::lock_guard saving(bundle_save_lock(collection));
    remove_stale_manifest_temps(segments_dir(data_dir, collection), collection);
  }

  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) {
    auto seg = load_or_quarantine(load, data_dir, name, *schema, collection_dir, collection, true);
    if (!seg) return fail(seg.error());
    if (!*seg) return std::optional<index::IndexBundle>();
    return std::optional<index::IndexBundle>(
        index::IndexBundle::from_segment(std::move(**seg), std::move(schema)));
  }

  // A manifest that cannot be read or parsed is moved aside (never left where the next save
  // would replace it) and the collection starts empty.
  auto quarantine_manifest = [&](const Error& cause) -> Result<std::optional<index::IndexBundle>> {
    auto moved = quarantine_file(manifest_path);
    if (!moved) return fail(moved.error());
    log::error(kTarget, "Corrupt segment manifest moved aside; the collection starts empty",
               {{"collection", collection},
                {"path", manifest_path},
                {"moved_to", *moved},
                {"error", cause.message}});
    return std::optional<index::IndexBundle>();
  };
  auto manifest = read_manifest_file(manifest_path);
  if (!manifest) {
    if (manifest.error().kind == ErrorKind::InvalidData) {
      return quarantine_manifest(manifest.error());
    }
    return fail(manifest.error());
  }
  if (manifest->segment_count > std::numeric_limits<std::uint32_t>::max()) {
    return quarantine_manifest(Error{
        ErrorKind::InvalidData,
        fmt::format("invalid value: integer `{}`, expected u32", manifest->segment_count), 0});
  }
  const auto count = static_cast<std::uint32_t>(manifest->segment_count);
  if (count == 0) {
    // A bundle always has a primary segment: an empty one, saved afresh by the next save.
    return std::optional<index::IndexBundle>(index::IndexBundle::empty(std::move(schema)));
  }

  // The deletion masks first: a damaged one makes the manifest damaged.
  std::vector<Roaring> masks(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    if (k >= manifest->deleted_per_segment_b64.size() ||
        manifest->deleted_per_segment_b64[k].empty()) {
      continue;
    }
    auto bytes = common::base64_decode(manifest->deleted_per_segment_b64[k]);
    if (!bytes) {
      return quarantine_manifest(Error{
          ErrorKind::InvalidData,
          fmt::format("base64 decode failed for deletion mask {}: {}", k, bytes.error().message),
          0});
    }
    auto bitmap = common::read_roaring_portable(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
    if (!bitmap) {
      return quarantine_manifest(
          Error{ErrorKind::InvalidData,
                fmt::format("deletion mask {}: {}", k, bitmap.error().message), 0});
    }
    masks[k] = std::move(*bitmap);
  }

  index::IndexBundle bundle;
  bundle.schema = std::move(schema);
  bundle.generation = manifest->generation;
  bundle.persisted = true;
  std::uint64_t live = 0;
  std::uint64_t segments_lost = 0;
  std::uint64_t docs_lost = 0;
  std::vector<std::uint32_t> positions;  // of the kept segments in the generation
  // Every named segment is read before anything is moved: a segment that is not there stops
  // the load with every file as it was (see above), corrupt ones included.
  std::vector<Result<std::optional<index::IndexSegment>>> read;
  read.reserve(count);
  std::vector<std::string> missing;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string key = segment_key(collection, manifest->generation, i);
    auto seg = load(data_dir, key, *bundle.schema);
    if (!seg && seg.error().kind != ErrorKind::InvalidData) return fail(seg.error());
    if (seg && !*seg) missing.push_back(key);
    read.push_back(std::move(seg));
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& key : missing) {
      names += fmt::format("{}{}", names.empty() ? "" : ", ",
                           (fs::path(data_dir) / "indexes" / key).string());
    }
    return fail(ErrorKind::NotFound,
                fmt::format("index segments named by {} are missing: {}", manifest_path, names));
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string key = segment_key(collection, manifest->generation, i);
    Result<std::optional<index::IndexSegment>> seg = std::move(read[i]);
    if (!seg) {
      const Status moved = quarantine_segment(collection_dir, fs::path(data_dir) / "indexes" / key,
                                              collection, seg.error());
      if (!moved) return fail(moved.error());
      seg = std::optional<index::IndexSegment>();
    }
    const std::uint64_t gone = masks[i].cardinality();
    if (!*seg) {
      // Quarantined now: the other segments still serve.
      const std::uint64_t docs = i < manifest->doc_counts.size() ? manifest->doc_counts[i] : 0;
      ++segments_lost;
      docs_lost += docs > gone ? docs - gone : 0;
      continue;
    }
    const std::uint64_t docs = seg->value().doc_count();
    live += docs > gone ? docs - gone : 0;
    bundle.segments.push_back(std::make_shared<const index::IndexSegment>(std::move(**seg)));
    bundle.deleted.push_back(std::move(masks[i]));
    positions.push_back(i);
  }
  if (segments_lost > 0) {
    log::error(kTarget, "Index segments lost; serving the remaining segments",
               {{"collection", collection},
                {"segments_lost", segments_lost},
                {"segments_kept", std::uint64_t{bundle.segments.size()}},
                {"docs_lost", docs_lost}});
    // The files no longer match this bundle: it is saved as a new generation now, its kept
    // segments linked from where they were read, so no later load meets the loss again.
    index::IndexBundle kept =
        bundle.segments.empty() ? index::IndexBundle::empty(bundle.schema) : std::move(bundle);
    kept.generation = 0;
    kept.persisted = false;
    if (!kept.segments.empty() && !positions.empty()) {
      kept.doc_count = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(live, std::numeric_limits<std::uint32_t>::max()));
      note_loaded_segments(data_dir, collection, kept, manifest->generation, nullptr, positions);
    }
    if (auto saved = persist_bundle(data_dir, collection, kept, save); !saved) {
      log::warn(kTarget, "Failed to save the segments kept after a loss",
                {{"collection", collection}, {"error", saved.error().message}});
    }
    return std::optional<index::IndexBundle>(std::move(kept));
  }
  // A segment saved as several parts is one segment again: the parts merged, deletions left
  // out. So is a batch collection's one part with documents deleted since its save: such a
  // collection holds one segment without deletions, whatever its files say.
  std::error_code ec;
  const bool masked = std::any_of(bundle.deleted.begin(), bundle.deleted.end(),
                                  [](const Roaring& d) { return !d.isEmpty(); });
  const bool batch = bundle.schema && bundle.schema->index_mode == schema::IndexMode::Batch;
  const bool parts_of_one =
      manifest->generation != 0 &&
      ((bundle.segments.size() > 1 &&
        fs::exists(fs::path(segments_dir(data_dir, collection)) /
                       fmt::format("gen_{}", manifest->generation) / kOneSegmentMarker,
                   ec)) ||
       (batch && bundle.segments.size() == 1 && masked));
  if (parts_of_one) {
    index::IndexBundle merged = builder::merge_bundle_segments(bundle);
    merged.generation = bundle.generation;
    merged.persisted = true;
    note_loaded_segments(data_dir, collection, bundle, bundle.generation, merged.segments.front());
    return std::optional<index::IndexBundle>(std::move(merged));
  }
  note_loaded_segments(data_dir, collection, bundle, bundle.generation, nullptr);
  bundle.doc_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(live, std::numeric_limits<std::uint32_t>::max()));
  return std::optional<index::IndexBundle>(std::move(bundle));
}

}  // namespace halvex::persistence
