#include "server/routes/auto_embedding.hpp"

#include <fmt/format.h>

#include "collection/collection.hpp"
#include "llm/llm.hpp"
#include "server/api_error.hpp"
#include "server/provider_pool.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {

std::optional<Response> auto_embed(CollectionsState& state, const collection::Collection& c,
                                   std::vector<schema::TypedDocument>& documents,
                                   std::optional<std::uint64_t> batch_size) {
  auto schema = c.schema();
  if (documents.empty() || !llm::has_embedded_fields(*schema)) return std::nullopt;
  // Writes that embed are moved onto the provider pool by their route (write_dispatch.cpp):
  // the calls are made right here. Other callers hand them over and wait.
  (void)state;
  auto job = llm::run_embed_documents_job(
      [](std::function<void()> j) {
        if (on_provider_pool()) {
          j();
        } else {
          run_on_provider_pool(std::move(j));
        }
      },
      std::move(schema), documents, batch_size);
  if (!job) {
    return ApiError(ApiError::Internal,
                    fmt::format("Embedding task failed: {}", job.error().description))
        .into_response();
  }
  if (!*job) {
    return ApiError(ApiError::BadRequest,
                    fmt::format("Auto-embedding failed: {}", job->error().message))
        .into_response();
  }
  return std::nullopt;
}

}  // namespace halvex::server
