// GET /collections/{name}/documents/export: the live documents as JSON lines.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "collection/export_cursor.hpp"
#include "collection/live_selection.hpp"
#include "common/allocator.hpp"
#include "common/log.hpp"
#include "common/memory_ledger.hpp"
#include "server/api_error.hpp"
#include "server/body_channel.hpp"
#include "server/extract.hpp"
#include "server/routes/aliases.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "server/routes/document_filter.hpp"
#include "server/search_run.hpp"
#include "server/unread_answers.hpp"
#include "services/search_road.hpp"

namespace halvex::server {
namespace {

constexpr std::string_view kTarget = "halvex::server::routes";

// The producer waits while this many chunks are queued unsent, or while their bytes fill the
// key's room among the unread answers: a slow reader slows it.
constexpr std::size_t kExportQueuedChunks = 64;

// A batch dropped for want of room that came to this much asks for the quiet trim.
constexpr std::uint64_t kLargeDrop = std::uint64_t{1} << 20;

// What the selections of the exports open hold, all together (one key at most half): each
// names its documents until its export ends, 8 bytes a document. One export alone on the
// account is served whatever its size.
constexpr std::uint64_t kSelectionBytes = std::uint64_t{128} << 20;
constexpr std::string_view kSelectionAccount = "export_selections";

common::MemoryHold selection_room(const Request& request) {
  return common::ledger_account(kSelectionAccount, kSelectionBytes, kSelectionBytes / 2)
      .open(request_pool_owner(request));
}

Response no_selection_room() {
  Response r = message_response(
      503,
      "The exports open hold all the memory the server gives their selections: read exports "
      "as they come, and retry the request later.");
  r.headers.set("retry-after", "1");
  r.refused_room = kSelectionAccount;
  return r;
}

// Test seam: with HALVEX_TEST_EXPORT_EVENTS=1 the producer logs "Export producer waiting" the
// first time it finds its channel full (chunks and bytes queued) and "Export producer ended"
// (chunks made and taken) when it stops, so that a test sees how far an export got without
// timing it.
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

// Converts the documents chunk by chunk on the request pool (not the blocking pool, whose
// saves must never queue behind a client). Before it converts a batch it takes room for it on
// the body's hold among the answers waiting for their readers, and it says what it holds
// converted (made), so that every byte the export holds is counted there. While the reader's
// queue is full, or the ledger has no room for the next batch, the producer holds no thread:
// the reader's next take, or the ledger's grant, starts it again, so clients that never read
// hold no pool thread at all. A reader that goes away (or resets its HTTP/2 stream) stops it
// at its next step.
class ExportProducer : public std::enable_shared_from_this<ExportProducer> {
 public:
  ExportProducer(std::shared_ptr<CollectionsState> state, common::MemoryHold selection,
                 std::shared_ptr<collection::ExportCursor> cursor,
                 std::shared_ptr<BodyChannel> channel, std::string collection,
                 common::CancelFlag gone)
      : state_(std::move(state)),
        selection_(std::move(selection)),
        cursor_(std::move(cursor)),
        channel_(std::move(channel)),
        collection_(std::move(collection)),
        gone_(std::move(gone)) {}

  // Queues the producer's first steps; not run at all when the client has gone before.
  static void start(std::shared_ptr<ExportProducer> self) {
    auto* state = self->state_.get();
    common::CancelFlag gone = self->gone_;
    state->run_for_request([self = std::move(self)] { self->run(); }, std::move(gone));
  }

 private:
  // Queues the next steps once the reader has taken a chunk or gone: they run either way, and
  // a producer whose client has gone stops at its next offer.
  static void resume(std::shared_ptr<ExportProducer> self) {
    auto* state = self->state_.get();
    state->run_for_request([self = std::move(self)] { self->run(); }, nullptr);
  }

  void run() {
    for (;;) {
      if (!held_) {
        // A reader gone while this step waited for its thread: nothing more is made for it.
        if (channel_->consumer_gone()) {
          ended("stopped");
          return;
        }
        if (cursor_->needs_batch()) {
          const std::uint64_t least = cursor_->next_doc_bytes();
          const std::uint64_t most = cursor_->next_batch_bytes();
          std::uint64_t room = 0;
          if (cursor_->joining()) {
            room = channel_->try_reserve(least, most);
            if (room == 0) {
              // Without room for the next batch, the chunk being joined goes as it is: a
              // producer that waits holds nothing but what its reader takes, so the streams of
              // a key never wait for each other's room.
              cursor_->cut();
              continue;
            }
          } else {
            const std::size_t sent = sent_;
            const auto taken = channel_->reserve(least, most, again());
            switch (taken.outcome) {
              case BodyChannel::Offer::taken:
                room = taken.bytes;
                break;
              case BodyChannel::Offer::full:
                waiting(sent, {});
                return;
              case BodyChannel::Offer::refused:
                ended("stopped");
                return;
            }
          }
          const std::uint64_t bytes = cursor_->convert_batch(room);
          if (bytes > room) {
            // Its first document alone weighs more than the room: room for what it came to is
            // taken as for a piece of its own, else it is converted again once that room is.
            channel_->made(cursor_->held_bytes());
            if (channel_->try_reserve(bytes, bytes) == 0) {
              cursor_->drop_batch();
              // What it was made of stays in the converting threads' arenas otherwise.
              if (bytes >= kLargeDrop)
                common::release_free_memory_when_quiet(std::chrono::seconds(1));
              continue;
            }
          }
          cursor_->take_batch();
          channel_->made(cursor_->held_bytes());
          continue;  // a batch that ended no chunk needs the next one
        }
        held_ = cursor_->next();
        if (!held_) {
          channel_->close();
          ended("finished");
          return;
        }
        ++made_;
      }
      const std::size_t sent = sent_;
      BodyChannel::Queued queued;
      switch (channel_->offer(*held_, again(), &queued, cursor_->held_bytes())) {
        case BodyChannel::Offer::taken:
          held_.reset();
          ++sent_;
          continue;
        case BodyChannel::Offer::full:
          waiting(sent, queued);
          return;
        case BodyChannel::Offer::refused:
          ended("stopped");
          return;
      }
    }
  }

  // The producer's next steps, queued once the channel has room or the reader has gone.
  std::move_only_function<void()> again() {
    return [self = shared_from_this()]() mutable { resume(std::move(self)); };
  }

  // From here another thread may run the next steps: only the arguments are read.
  void waiting(std::size_t sent, BodyChannel::Queued queued) {
    if (export_events_for_tests() && !waited_.exchange(true)) {
      log::info(kTarget, "Export producer waiting",
                {{"collection", collection_},
                 {"chunks_sent", sent},
                 {"queued", queued.chunks},
                 {"queued_bytes", queued.bytes},
                 {"ledger_bytes", unread_answers().held()}});
    }
  }

  void ended(std::string_view outcome) const {
    if (!export_events_for_tests()) return;
    log::info(kTarget, "Export producer ended",
              {{"collection", collection_},
               {"chunks_made", made_},
               {"chunks_sent", sent_},
               {"outcome", outcome}});
  }

  std::shared_ptr<CollectionsState> state_;
  common::MemoryHold selection_;  // the cursor's refs: given back after the cursor goes
  std::shared_ptr<collection::ExportCursor> cursor_;
  std::shared_ptr<BodyChannel> channel_;
  const std::string collection_;
  common::CancelFlag gone_;
  std::optional<std::string> held_;  // the chunk a full queue has not taken yet
  std::size_t sent_ = 0;
  std::size_t made_ = 0;
  std::atomic<bool> waited_{false};
};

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
  // removes the rest, nested fields named by their full path included.
  std::optional<search::ProjectionLists> key_fields;
  if (const auto* key = request.extension<auth::ResolvedKey>()) {
    if (const auto* scoped = key->scoped_params();
        scoped != nullptr && (scoped->include_fields || scoped->exclude_fields)) {
      key_fields.emplace();
      if (scoped->include_fields) key_fields->include = split_fields(*scoped->include_fields);
      if (scoped->exclude_fields) key_fields->exclude = split_fields(*scoped->exclude_fields);
    }
  }

  const filter::FilterNode* node = *filter ? &**filter : nullptr;
  // JOIN leaves select as a search's do: the joined collections checked against the key.
  const auto joins = services::make_filter_joins(services::search_services(*state),
                                                 request.extension<auth::ResolvedKey>(), *resolved,
                                                 snap.bundle->schema, node);
  if (!joins) return ApiError::from(joins.error()).into_response();
  auto refs = collection::select_live(*snap.bundle, *snap.overlay, node, joins->get());
  common::MemoryHold selection = selection_room(request);
  if (!selection.hold(refs.capacity() * sizeof(collection::LiveRef), true)) {
    return no_selection_room();
  }
  auto cursor = std::make_shared<collection::ExportCursor>(
      snap.bundle, snap.overlay, std::move(refs), std::move(projections), std::move(key_fields));
  auto channel = std::make_shared<BodyChannel>(
      kExportQueuedChunks, open_answer_hold(request, "/collections/{name}/documents/export"));
  auto body = channel->reader();
  auto producer = std::make_shared<ExportProducer>(state, std::move(selection), std::move(cursor),
                                                   std::move(channel), *resolved, request.gone);
  ExportProducer::start(std::move(producer));
  // No content type of its own: the body is JSON lines.
  Response r(200);
  r.stream = std::move(body);
  return r;
}

}  // namespace halvex::server
