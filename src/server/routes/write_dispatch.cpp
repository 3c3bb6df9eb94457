// Writes that embed run off their I/O worker: the test and the hand-over to the provider pool.
#include "server/routes/write_dispatch.hpp"

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "llm/embed_documents.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

bool collection_embeds(const CollectionsState& state, std::string_view name) {
  if (!state.registry) return false;
  const std::string resolved =
      state.aliases ? collection::resolve_alias(*state.aliases, name) : std::string(name);
  auto c = state.registry->get(resolved);
  return c && llm::has_embedded_fields(*c->schema());
}

Response answer_off_worker(Request& request, std::function<Response(Request&)> handler) {
  // The body is moved, not copied (nothing reads it after the handler); the rest is copied.
  std::string body = std::move(request.body);
  Request copy = request;
  copy.body = std::move(body);
  return answer_on_provider_pool(std::move(copy), std::move(handler));
}

Response write_off_worker_when_embedding(CollectionsState& state, Request& request,
                                         std::function<Response(Request&)> handler) {
  // A name that resolves to nothing leaves the answer to the handler.
  auto name = path_param(request, "name");
  if (!name || !collection_embeds(state, *name)) return handler(request);
  return answer_off_worker(request, std::move(handler));
}

}  // namespace halvex::server
