// Automatic embedding of documents before a write (fields with an `embed` setting).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "schema/typed_document.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::services {

// Fills the vectors of the collection's embedded fields into `documents`, as one job handed to
// `spawn` and awaited. Nothing happens when no field is embedded. The refusal instead of the
// write: BadRequest "Auto-embedding failed: {}" when embedding failed, Internal "Embedding task
// failed: {}" when the job ended without a result.
Status auto_embed(const collection::Collection& c, const llm::JobSpawner& spawn,
                  std::vector<schema::TypedDocument>& documents,
                  std::optional<std::uint64_t> batch_size);

}  // namespace halvex::services
