// Writes that embed run off their I/O worker: the hand-over to the provider pool.
#include "server/write_dispatch.hpp"

#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "services/auto_embedding.hpp"

namespace halvex::server {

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
  if (!name || !services::collection_embeds(state, *name)) return handler(request);
  return answer_off_worker(request, std::move(handler));
}

}  // namespace halvex::server
