// Automatic embedding of documents before a write (fields with an `embed` setting).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "schema/typed_document.hpp"
#include "services/collections_state.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

// Whether the collection named (directly or through an alias) embeds documents: a field with
// an `embed` setting.
bool collection_embeds(const CollectionsState& state, std::string_view name);

// Fills the vectors of the collection's embedded fields into `documents`, as one job handed to
// `spawn` and awaited. Nothing happens when no field is embedded. The refusal instead of the
// write: BadRequest "Auto-embedding failed: {}" when embedding failed, Internal "Embedding task
// failed: {}" when the job ended without a result.
Status auto_embed(const collection::Collection& c, const llm::JobSpawner& spawn,
                  std::vector<schema::TypedDocument>& documents,
                  std::optional<std::uint64_t> batch_size);

}  // namespace halvex::services
