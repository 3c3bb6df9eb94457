// embed_documents: fills the vectors of a schema's `embed` fields from the text of their
// source fields, through remote embedding calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::llm {

inline constexpr std::size_t kDefaultEmbeddingBatchSize = 200;

// True when at least one field of `schema` has an `embed` setting.
bool has_embedded_fields(const schema::Schema& schema);

// The text a document gives to an embedding: each String value of `sources` (field ids, in
// this order) and each non-null element of each StringArray value, one space before every
// contribution once the text is not empty. Other kinds and absent fields give nothing.
std::string embedding_text(const schema::TypedDocument& doc,
                           std::span<const std::uint16_t> sources);

// For every `embed` field of `schema` (prepared), in schema order: embeds each document that
// holds no value for the field and whose text is not empty, in batches of `batch_size` texts
// (default 200, 0 counts as 1), and inserts the vector at its sorted place among the
// document's field ids. Returns the number of vectors written, or the first error (kind
// BadRequest) unchanged; after an error, documents of earlier batches keep their vectors and
// callers discard the list. Blocks on network calls: run it on the provider pool.
Result<std::size_t> embed_documents(const schema::Schema& schema,
                                    std::vector<schema::TypedDocument>& documents,
                                    std::optional<std::uint64_t> batch_size);

}  // namespace halvex::llm
