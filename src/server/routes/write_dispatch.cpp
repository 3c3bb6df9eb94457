// write_off_worker_when_embedding: the embedding test and the hand-over to the provider pool.
#include "server/routes/write_dispatch.hpp"

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "llm/embed_documents.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/collections_state.hpp"

namespace halvex::server {
namespace {

// Whether the write's collection embeds; a name that resolves to nothing leaves the answer to
// the handler.
bool write_embeds(const CollectionsState& state, const Request& request) {
  auto name = path_param(request, "name");
  if (!name || !state.registry) return false;
  const std::string resolved =
      state.aliases ? collection::resolve_alias(*state.aliases, *name) : *name;
  auto c = state.registry->get(resolved);
  return c && llm::has_embedded_fields(*c->schema());
}

}  // namespace

Response write_off_worker_when_embedding(CollectionsState& state, Request& request,
                                         std::function<Response(Request&)> handler) {
  if (!write_embeds(state, request)) return handler(request);
  auto pending = std::make_shared<PendingResponse>();
  // The body is moved, not copied (nothing reads it after the handler); the rest is copied,
  // as the connection may time out and move on meanwhile.
  std::string body = std::move(request.body);
  Request copy = request;
  copy.body = std::move(body);
  run_on_provider_pool([copy = std::move(copy), pending, handler = std::move(handler)]() mutable {
    try {
      pending->complete(handler(copy));
    } catch (...) {
      pending->complete(Response::text(500, "Internal Server Error"));
    }
  });
  Response r(0);
  r.pending = std::move(pending);
  return r;
}

}  // namespace halvex::server
