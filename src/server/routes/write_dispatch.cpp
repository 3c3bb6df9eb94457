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
  // The body is moved, not copied (nothing reads it after the handler); the rest is copied.
  std::string body = std::move(request.body);
  Request copy = request;
  copy.body = std::move(body);
  return answer_on_provider_pool(std::move(copy), std::move(handler));
}

}  // namespace halvex::server
