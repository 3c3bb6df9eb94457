// Overlay recovery.
#include "persistence/overlay_recovery.hpp"

#include <memory>
#include <utility>

#include "common/log.hpp"

namespace halvex::persistence {

Result<OverlayContents> read_overlay_store(OverlayStore& store, FieldList fields) {
  OverlayContents out;
  auto on_document = [&](std::string_view, Bytes value) {
    std::size_t position = 0;
    auto doc = decode_document(value, fields, position, 0);
    if (!doc) {
      ++out.skipped;
      log::warn(kOverlayLogTarget, "Skipping corrupt overlay doc during recovery",
                {{"error", doc.error()}, {"collection", store.collection()}});
      return;
    }
    out.docs.push_back(std::move(*doc));
  };
  auto on_tombstone = [&](std::string_view key) { out.tombstones.emplace_back(key); };
  if (auto st = store.read_all(on_document, on_tombstone); !st) return fail(st.error());
  return out;
}

Result<RecoveredOverlay> recover_overlay(const std::filesystem::path& data_dir,
                                         std::string_view collection, FieldList fields,
                                         std::uint64_t interval_ms) {
  // A second attempt follows a store moved aside as corrupt: it opens a new, empty one.
  for (int attempt = 0;; ++attempt) {
    auto opened = OverlayStore::open(data_dir, collection);
    if (!opened) return fail(opened.error());
    std::shared_ptr<OverlayStore> store = std::move(*opened);

    auto contents = read_overlay_store(*store, fields);
    if (!contents) {
      if (contents.error().kind != ErrorKind::InvalidData || attempt > 0) {
        return fail(contents.error());
      }
      const std::filesystem::path path = store->path();
      store.reset();  // close it before it moves
      auto moved = quarantine_overlay_store(path);
      if (!moved) return fail(contents.error());
      log::error(
          kOverlayLogTarget, "Moved corrupt overlay store aside",
          {{"path", path.string()}, {"moved_to", *moved}, {"error", contents.error().message}});
      continue;
    }
    auto flush = spawn_overlay_flush_task(std::move(store), interval_ms);
    if (!flush) return fail(flush.error());
    return RecoveredOverlay{std::move(*contents), std::move(*flush)};
  }
}

}  // namespace halvex::persistence
