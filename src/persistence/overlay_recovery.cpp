// Overlay recovery.
#include "persistence/overlay_recovery.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "persistence/overlay_layout.hpp"
#include "schema/field_mapping.hpp"

namespace halvex::persistence {

// Rebuilds a collection's overlay from its store and hands that same store to a new flush task.
// recover_overlay opens the store and calls read_overlay_store, which decodes each row in the
// recorded layout, maps it to the current fields and gathers the rows to convert or set aside.
// Those writes wait until the scan has ended, because read_all holds the store's mutex and a read
// transaction while it calls back. settle_recovery then applies them in one transaction, so a
// failure there changes no row.
Result<OverlayContents> read_overlay_store(OverlayStore& store, FieldList fields) {
  OverlayContents out;
  const std::optional<std::vector<schema::FieldDef>> layout = store.layout();
  const FieldList written = layout ? FieldList(*layout) : fields;
  const schema::FieldMapping mapping(written, fields);
  // Rows in another layout are stored again converted: left as they are, the values of a field
  // dropped meanwhile would come back when a later change adds a field of that name again.
  const bool relayout = layout && encode_field_layout(*layout) != encode_field_layout(fields);
  std::vector<OverlayStore::Row> converted;
  std::vector<std::string> undecodable;
  std::string first_error;
  bool any_document = false;
  auto set_aside = [&](std::string_view key, std::string error) {
    if (undecodable.empty()) first_error = std::move(error);
    undecodable.emplace_back(key);
  };
  auto on_document = [&](std::string_view key, Bytes value) {
    any_document = true;
    std::size_t position = 0;
    auto doc = decode_document(value, written, position, 0);
    if (!doc) return set_aside(key, doc.error());
    mapping.apply(*doc);
    if (relayout) {
      auto bytes = encode_document(*doc, fields);
      // A document that does not encode is set aside like one that does not decode, and its row
      // goes to quarantine in the bytes it was read from.
      if (!bytes) return set_aside(key, bytes.error());
      converted.emplace_back(std::string(key), std::move(*bytes));
    }
    out.docs.push_back(std::move(*doc));
  };
  auto on_tombstone = [&](std::string_view key) { out.tombstones.emplace_back(key); };
  if (auto st = store.read_all(on_document, on_tombstone); !st) return fail(st.error());
  // A store with neither a layout nor documents is left alone, so recovering an empty store writes
  // nothing; its first upsert records the layout.
  if (!undecodable.empty() || (!layout && any_document) || relayout) {
    if (auto st = store.settle_recovery(fields, undecodable, converted); !st) {
      return fail(st.error());
    }
  }
  if (!undecodable.empty()) {
    out.set_aside = undecodable.size();
    log::error(kOverlayLogTarget, "Moved undecodable overlay docs aside",
               {{"collection", store.collection()},
                {"documents", std::uint64_t{undecodable.size()}},
                {"id", undecodable.front()},
                {"error", first_error},
                {"table", "overlay_quarantine"}});
  }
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
      // Only corrupt data earns a retry, and only once: attempt 0 moves the file and loops, while
      // attempt 1 returns whatever error it meets.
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
    // The task gets the store only after recovery has settled it, so no queued change can reach
    // rows that are still in the old layout.
    auto flush = spawn_overlay_flush_task(std::move(store), interval_ms);
    if (!flush) return fail(flush.error());
    return RecoveredOverlay{std::move(*contents), std::move(*flush)};
  }
}

}  // namespace halvex::persistence
