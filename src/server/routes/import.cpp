// POST /collections/{name}/documents/import: the request read, the import service called, its
// result lines answered.
#include "server/routes/import.hpp"

#include <memory>
#include <optional>
#include <string>

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "server/api_error.hpp"
#include "server/app_state.hpp"
#include "server/body_channel.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"
#include "server/unread_answers.hpp"
#include "services/import.hpp"

namespace halvex::server {
namespace {

// The answer is rendered from the compact results in pieces of about this many bytes; one
// that fits in one piece goes out whole.
constexpr std::size_t kAnswerPiece = std::size_t{64} << 10;
constexpr std::size_t kQueuedPieces = 32;
// Pieces the import's thread renders and queues itself before the request pool takes over.
constexpr std::size_t kPiecesAtStart = 16;

// Renders an import's result lines into its streamed answer, a piece at a time as its reader
// takes them. The write is done before it starts, so a reader that reads
// slowly or not at all holds up its own answer only, never the collection's writes; while the
// reader's queue is full the producer holds no thread (the reader's next take, or its going,
// starts it again), and a reader that has gone stops it at its next step. It keeps the
// import's memory share, shrunk to what the results hold, until the answer has ended.
class ImportAnswerProducer : public std::enable_shared_from_this<ImportAnswerProducer> {
 public:
  ImportAnswerProducer(std::shared_ptr<CollectionsState> state, services::ImportMemoryShare share,
                       services::ImportResults results, services::ImportResults::Cursor at,
                       std::string first, std::shared_ptr<BodyChannel> channel)
      : state_(std::move(state)),
        share_(std::move(share)),
        results_(std::move(results)),
        at_(at),
        held_(std::move(first)),
        channel_(std::move(channel)) {}

  // The first pieces are queued by the import's own thread, which waits for nothing here: an
  // answer that fits them needs no other thread; the rest follows on the request pool.
  static void start(std::shared_ptr<ImportAnswerProducer> self) {
    if (self->run(kPiecesAtStart)) resume(std::move(self));
  }

  static void resume(std::shared_ptr<ImportAnswerProducer> self) {
    auto* state = self->state_.get();
    state->run_for_request([self = std::move(self)] { self->run(SIZE_MAX); }, nullptr);
  }

 private:
  // Renders and offers up to `pieces` pieces; true when it stopped for that alone (more to
  // make, and room for it).
  bool run(std::size_t pieces) {
    for (;; --pieces) {
      if (!held_) {
        if (channel_->consumer_gone()) return false;
        if (results_.done(at_)) {
          channel_->close();
          return false;
        }
        if (pieces == 0) return true;
        held_.emplace();
        held_->reserve(kAnswerPiece + 1024);
        results_.render(at_, *held_, kAnswerPiece);
      }
      switch (channel_->offer(*held_, again())) {
        case BodyChannel::Offer::taken:
          held_.reset();
          continue;
        case BodyChannel::Offer::full:
        case BodyChannel::Offer::refused:
          return false;
      }
    }
  }

  std::move_only_function<void()> again() {
    return [self = shared_from_this()]() mutable { resume(std::move(self)); };
  }

  std::shared_ptr<CollectionsState> state_;
  services::ImportMemoryShare share_;
  const services::ImportResults results_;
  services::ImportResults::Cursor at_;
  std::optional<std::string> held_;  // the piece a full queue has not taken yet
  std::shared_ptr<BodyChannel> channel_;
};

// The result lines: whole when they fit one piece, else streamed as the reader takes them.
Response import_answer(const std::shared_ptr<CollectionsState>& state, Request& request,
                       services::ImportMemoryShare share, services::ImportResults results) {
  services::ImportResults::Cursor at;
  std::string first;
  results.render(at, first, kAnswerPiece);
  if (results.done(at)) return Response::text(200, std::move(first));
  share.shrink_to(results.held_bytes());
  auto channel = std::make_shared<BodyChannel>(
      kQueuedPieces, open_answer_hold(request, "/collections/{name}/documents/import"));
  Response r(200);
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.stream = channel->reader();
  ImportAnswerProducer::start(std::make_shared<ImportAnswerProducer>(
      state, std::move(share), std::move(results), at, std::move(first), std::move(channel)));
  return r;
}

}  // namespace

Response import_documents_handler(const std::shared_ptr<CollectionsState>& state, AppState& app,
                                  Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto action_param = params.text("action");
  if (!action_param) return action_param.error();
  auto return_id_param = params.boolean("return_id");
  if (!return_id_param) return return_id_param.error();
  auto return_doc_param = params.boolean("return_doc");
  if (!return_doc_param) return return_doc_param.error();
  auto embed_batch = params.u64("remote_embedding_batch_size");
  if (!embed_batch) return embed_batch.error();
  if (auto p = params.u64("batch_size"); !p) return p.error();
  if (auto p = params.text("dirty_values"); !p) return p.error();
  auto body = text_body(request);
  if (!body) return body.error();

  const std::string action_text = action_param->value_or("upsert");
  // Held until the import has answered: imports side by side share one admission.
  auto admitted = services::admit_json_import(app.memory_limit_bytes, body->size());
  if (!admitted) return ApiError::from(admitted.error()).into_response();
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);

  services::JsonImportOptions options;
  // Only create and update test whether an id is stored; any other text writes as upsert.
  options.action =
      services::parse_import_action(action_text).value_or(services::ImportAction::Upsert);
  options.action_text = action_text;
  options.return_id = return_id_param->value_or(false);
  options.return_doc = return_doc_param->value_or(false);
  options.embedding_batch_size = *embed_batch;
  options.memory_limit_bytes = app.memory_limit_bytes;
  auto imported =
      services::import_json_lines(state, request.extension<auth::ResolvedKey>(), spawn_provider_job,
                                  std::move(c), *name, options, std::move(request.body));
  if (!imported) return ApiError::from(imported.error()).into_response();
  return import_answer(state, request, std::move(*admitted), std::move(imported->results));
}

}  // namespace halvex::server
