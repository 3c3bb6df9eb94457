// Write requests off their I/O worker: the hand-over to the write pool or the provider pool.
#include "server/write_dispatch.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_middleware.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/service.hpp"
#include "services/auto_embedding.hpp"

namespace halvex::server {

namespace {

// The request as the job's own: the body and its share of the queued-body budget are moved,
// not copied (nothing reads them after the handler); the rest is copied. The share goes when
// the handler has answered.
Request take_request(Request& request) {
  std::string body = std::move(request.body);
  auto queued = std::move(request.queued_body);
  Request copy = request;
  copy.body = std::move(body);
  copy.queued_body = std::move(queued);
  return copy;
}

// Whose writes these are, for the bound on the write-pool threads one key may hold: the key
// (a scoped key counts as its parent), "" when no key was checked.
std::string write_owner(const Request& request) {
  const auto* key = request.extension<auth::ResolvedKey>();
  if (key == nullptr) return {};
  if (key->kind == auth::ResolvedKey::Kind::Bootstrap) return "bootstrap";
  return "key " + std::to_string(key->key.id);
}

// Runs `handler` in `queue` of the write pool and answers from there; not at all when an
// HTTP/2 client has cancelled it before its turn.
Response answer_in_queue(CollectionsState& state, std::string queue, Request& request,
                         std::function<Response(Request&)> handler) {
  auto pending = std::make_shared<PendingResponse>();
  auto owned = std::make_shared<Request>(take_request(request));
  // An HTTP/2 client cancels a write by resetting its stream or closing the connection. On
  // HTTP/1.1 the end of the client's bytes may be a half-close whose sender still waits for
  // the answer: that write runs.
  common::CancelFlag gone = owned->version == 20 ? owned->gone : nullptr;
  // A write that has not started when shutdown begins is refused, never run unanswered.
  state.run_write(
      queue,
      [owned, pending, handler = std::move(handler)] {
        // The body and what is made of it live until the handler has answered: its share of
        // the budget goes then.
        pending->complete_from([&] { return handler(*owned); });
        owned->queued_body.reset();
      },
      std::move(gone), write_owner(*owned),
      [pending] { pending->complete(Service::shutting_down()); });
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace

Response answer_as_write(CollectionsState& state, Request& request,
                         std::function<Response(Request&)> handler) {
  auto name = path_param(request, "name");
  return answer_in_queue(state, name ? std::string(*name) : std::string(), request,
                         std::move(handler));
}

Response answer_as_write_to(CollectionsState& state, std::string collection, Request& request,
                            std::function<Response(Request&)> handler) {
  return answer_in_queue(state, std::move(collection), request, std::move(handler));
}

Response answer_as_server_change(CollectionsState& state, Request& request,
                                 std::function<Response(Request&)> handler) {
  return answer_in_queue(state, std::string(), request, std::move(handler));
}

Response answer_off_worker(Request& request, std::function<Response(Request&)> handler) {
  Request owned = take_request(request);
  if (owned.version != 20) owned.gone = nullptr;  // as in answer_in_queue
  // The pool job gives the body's share of the queued-body budget back when it has answered.
  return answer_on_provider_pool(std::move(owned), std::move(handler));
}

Response write_off_worker_when_embedding(CollectionsState& state, Request& request,
                                         std::function<Response(Request&)> handler) {
  auto name = path_param(request, "name");
  if (name && services::collection_embeds(state, *name)) {
    return answer_off_worker(request, std::move(handler));
  }
  return answer_as_write(state, request, std::move(handler));
}

}  // namespace halvex::server
