// persist_bundle, its per-collection lock and the pruning of stale generations.
#include "persistence/bundle_persist.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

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

// Removes gen_<n> entries with n != g and, when g != 0, older-layout seg_ entries.
void prune_generations(std::string_view collection, const fs::path& dir, std::uint64_t g,
                       std::string_view label) {
  for (const auto& name : list_names(dir)) {
    auto n = parse_generation_name(name);
    const bool stale_gen = n && *n != g;
    const bool old_layout = g != 0 && name.starts_with("seg_");
    if (stale_gen || old_layout) prune_stale_dir(collection, dir / name, label);
  }
}

}  // namespace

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

Result<std::chrono::nanoseconds> persist_bundle(const std::string& data_dir,
                                                std::string_view collection,
                                                const index::IndexBundle& bundle,
                                                const SegmentSaver& save) {
  const auto started = common::steady_now();
  if (auto st = check_collection_path_name(collection); !st) return fail(st.error());
  std::lock_guard lock(save_lock_for(collection));

  const fs::path segments = segments_dir(data_dir, collection);
  std::error_code ec;
  fs::create_directories(segments, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + segments.string() + ": "));

  std::uint64_t g = bundle.generation;
  if (!bundle.persisted) {
    if (g == 0) {
      auto claimed = claim_segment_generation(data_dir, collection);
      if (!claimed) return fail(claimed.error());
      g = *claimed;
    }
    for (std::size_t i = 0; i < bundle.segments.size(); ++i) {
      auto saved = save(data_dir, segment_key(collection, g, static_cast<std::uint32_t>(i)),
                        *bundle.segments[i]);
      if (!saved) return fail(saved.error());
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
  if (auto st = sync_dirs(); !st) return fail(st.error());
  const SegmentsManifest manifest = manifest_for_bundle(bundle, g);
  if (auto st = write_manifest_file((segments / "manifest.bin").string(), manifest); !st) {
    return fail(st.error());
  }
  if (auto st = sync_dirs(); !st) return fail(st.error());

  prune_generations(collection, segments, g, "segment generation");
  prune_generations(collection,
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
