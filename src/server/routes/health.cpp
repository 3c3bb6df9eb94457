// The health, readiness and debug endpoints. Every answer is a generic map: keys in byte order.
#include "server/routes/health.hpp"

#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "common/version.hpp"
#include "server/app_state.hpp"

namespace halvex::server {
namespace {

// Writes the key in both cases, null standing for a missing value, so the object keeps the same
// keys whatever is known.
void member_opt_string(common::JsonWriter& w, std::string_view key,
                       const std::optional<std::string>& value) {
  if (value) {
    w.member_string(key, *value);
  } else {
    w.member_null(key);
  }
}

}  // namespace

Response health_handler(AppState& app, bool allow_drop_collection) {
  UpdateInfo update;
  // Without an `update_status` the default-built `UpdateInfo` is used, and without a config the
  // studio counts as enabled.
  if (app.update_status) update = app.update_status->read();
  const bool studio_enabled = app.config ? app.config->studio_enabled : true;

  common::JsonWriter w;
  w.begin_object();
  w.member_bool("allow_drop_collection", allow_drop_collection);
  w.member_bool("ok", true);
  w.member_bool("studio_enabled", studio_enabled);
  // The key is written before the branch, so each branch must write exactly one value: the object
  // or null.
  w.key("update");
  if (update.update_available) {
    w.begin_object();
    w.member_bool("download_available", update.download_available);
    member_opt_string(w, "latest_version", update.latest_version);
    member_opt_string(w, "release_notes", update.release_notes);
    w.end_object();
  } else {
    w.null();
  }
  w.member_string("version", common::kHalvexVersion);
  w.end_object();
  return Response::json(w.take());
}

// Counts the collections whose current bundle holds documents; one is enough. With 3 collections
// and 1 filled it answers 200 with ready 1 and total 3. A null registry or an empty one leaves
// both counts at 0 and gives 503.
Response health_ready_handler(const CollectionsState& collections) {
  std::uint64_t total = 0;
  std::uint64_t ready = 0;
  if (collections.registry) {
    // Only the index counts: documents still in an overlay do not make a collection ready.
    for (const auto& c : collections.registry->snapshot()) {
      ++total;
      if (c->current_bundle()->doc_count != 0) ++ready;
    }
  }
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("collections_ready", ready);
  w.member_u64("collections_total", total);
  // Present only when nothing is ready; it stands between `collections_total` and `ok` to keep the
  // keys in byte order.
  if (ready == 0) w.member_string("message", "no collections have data yet");
  w.member_bool("ok", ready != 0);
  w.end_object();
  // The status uses the same test as `ok`, so the two must change together.
  return Response::json(w.take(), ready != 0 ? 200 : 503);
}

Response debug_handler() {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("state", 1);
  w.member_string("version", common::kHalvexVersion);
  w.end_object();
  return Response::json(w.take());
}

Response debug_malloc_handler() { return Response::text(200, "malloc stats not available"); }

}  // namespace halvex::server
