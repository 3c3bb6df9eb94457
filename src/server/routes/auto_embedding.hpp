// Automatic embedding of documents before a write (fields with an `embed` setting).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "schema/typed_document.hpp"
#include "server/http_types.hpp"
#include "server/service_state.hpp"

namespace halvex::collection {
class Collection;
}

namespace halvex::server {

// Fills the vectors of the collection's embedded fields into `documents`: on this thread when
// it is a provider-pool thread, else as a job on the provider pool, awaited. Nothing happens when
// no field is embedded. The answer to send instead of writing: 400 "Auto-embedding failed: {}" when
// embedding failed, 500 "Embedding task failed: {}" when the job ended without a result.
std::optional<Response> auto_embed(CollectionsState& state, const collection::Collection& c,
                                   std::vector<schema::TypedDocument>& documents,
                                   std::optional<std::uint64_t> batch_size);

}  // namespace halvex::server
