// The embeddings job of a document write.
#include "services/auto_embedding.hpp"

#include <fmt/format.h>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "llm/llm.hpp"

namespace halvex::services {

// Both functions turn on whether the schema has embedded fields: one looks the collection up by
// name and answers false when there is no registry or no such collection, the other runs the job
// over the documents in place.
bool collection_embeds(const CollectionsState& state, std::string_view name) {
  if (!state.registry) return false;
  const std::string resolved =
      state.aliases ? collection::resolve_alias(*state.aliases, name) : std::string(name);
  auto c = state.registry->get(resolved);
  return c && llm::has_embedded_fields(*c->schema());
}

Status auto_embed(const collection::Collection& c, const llm::JobSpawner& spawn,
                  std::vector<schema::TypedDocument>& documents,
                  std::optional<std::uint64_t> batch_size) {
  // Fetched once, so the check below and the job work from the same schema.
  auto schema = c.schema();
  if (documents.empty() || !llm::has_embedded_fields(*schema)) return {};
  auto job = llm::run_embed_documents_job(spawn, std::move(schema), documents, batch_size);
  // The outer result says whether the job delivered anything; only then can the inner one, the
  // embedding's own outcome, be read.
  if (!job) {
    return fail(ErrorKind::Internal,
                fmt::format("Embedding task failed: {}", job.error().description));
  }
  if (!*job) {
    return fail(ErrorKind::BadRequest,
                fmt::format("Auto-embedding failed: {}", job->error().message));
  }
  return {};
}

}  // namespace halvex::services
