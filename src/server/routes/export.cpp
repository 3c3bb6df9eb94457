// GET /collections/{name}/documents/export: the live documents as JSON lines.
#include <fmt/format.h>

#include <cstdlib>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "collection/export_cursor.hpp"
#include "collection/live_selection.hpp"
#include "common/log.hpp"
#include "server/api_error.hpp"
#include "server/body_channel.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "server/routes/document_filter.hpp"

namespace halvex::server {
namespace {

constexpr std::string_view kTarget = "halvex::server::routes";

// The producer waits while this many chunks are queued unsent: a slow reader slows it.
constexpr std::size_t kExportQueuedChunks = 64;

// Test seam: with HALVEX_TEST_EXPORT_EVENTS=1 the producer logs "Export producer waiting" the
// first time it finds its channel full and "Export producer ended" when it stops, so that a
// test sees how far an export got without timing it.
bool export_events_for_tests() {
  static const bool on = [] {
    const char* v = std::getenv("HALVEX_TEST_EXPORT_EVENTS");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

// A comma-separated list: each piece trimmed, empty pieces kept.
std::vector<std::string> split_fields(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    out.emplace_back(trim_filter_text(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void add_projection(std::vector<collection::ExportProjection>& out,
                    collection::ExportProjection::Kind kind,
                    const std::optional<std::string>& text) {
  if (text) out.push_back({kind, split_fields(*text)});
}

}  // namespace

Response export_documents_handler(const std::shared_ptr<CollectionsState>& state,
                                  Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto filter_text = params.text("filter_by");
  if (!filter_text) return filter_text.error();
  auto include = params.text("include_fields");
  if (!include) return include.error();
  auto exclude = params.text("exclude_fields");
  if (!exclude) return exclude.error();

  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  // Both snapshots at once (overlay first): the export shows the collection as it was here.
  const auto snap = c->snapshot();
  const std::string given = filter_text->value_or("");
  auto filter = document_request_filter(request, trim_filter_text(given), *snap.bundle->schema);
  if (!filter) return filter.error();

  using Kind = collection::ExportProjection::Kind;
  std::vector<collection::ExportProjection> projections;
  add_projection(projections, Kind::Include, *include);
  add_projection(projections, Kind::Exclude, *exclude);
  // A scoped key narrows further: its include list keeps only what it lists, its exclude list
  // removes the rest.
  if (const auto* key = request.extension<auth::ResolvedKey>()) {
    if (const auto* scoped = key->scoped_params()) {
      add_projection(projections, Kind::Include, scoped->include_fields);
      add_projection(projections, Kind::Exclude, scoped->exclude_fields);
    }
  }

  auto refs = collection::select_live(*snap.bundle, *snap.overlay, *filter ? &**filter : nullptr);
  auto cursor = std::make_shared<collection::ExportCursor>(snap.bundle, snap.overlay,
                                                           std::move(refs), std::move(projections));
  auto channel = std::make_shared<BodyChannel>(kExportQueuedChunks);
  auto body = channel->reader();
  // On the request pool: a producer waits on its client, so it must not hold a thread that a
  // save needs. Not started at all when the client has gone before its turn.
  state->run_for_request(
      [cursor, channel, collection = *resolved] {
        const bool events = export_events_for_tests();
        std::size_t sent = 0;
        bool waited = false;
        const auto ended = [&](std::string_view outcome) {
          if (!events) return;
          log::info(kTarget, "Export producer ended",
                    {{"collection", collection}, {"chunks_sent", sent}, {"outcome", outcome}});
        };
        while (auto chunk = cursor->next()) {
          if (events && !waited) {
            const std::size_t queued = channel->queued();
            if (queued >= channel->capacity()) {
              waited = true;
              log::info(kTarget, "Export producer waiting",
                        {{"collection", collection}, {"chunks_sent", sent}, {"queued", queued}});
            }
          }
          if (!channel->push(std::move(*chunk))) {
            ended("stopped");
            return;
          }
          ++sent;
        }
        channel->close();
        ended("finished");
      },
      request.gone);
  // No content type of its own: the body is JSON lines.
  Response r(200);
  r.stream = std::move(body);
  return r;
}

}  // namespace halvex::server
