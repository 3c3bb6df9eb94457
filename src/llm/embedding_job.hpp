// Embedding work as one job (on the provider pool, or on the caller's own provider thread),
// awaited by the request that needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "llm/embedding_client.hpp"
#include "schema/field_def.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::llm {

// Hands a job to a thread that may wait on the network (e.g. run_on_provider_pool), or runs it
// at once when the caller is one. It may drop the job unrun (shutdown): the waiter then sees a
// JobFailure.
using JobSpawner = std::function<void(std::function<void()>)>;

// A job that ended without a result: it threw, or was dropped before it ran.
struct JobFailure {
  std::string description;  // "job was cancelled", "job panicked: ..."
};

template <class T>
using JobResult = std::expected<T, JobFailure>;

// Runs embed_documents over `documents` as one job and waits for it on the calling thread.
// The documents are moved into the job and moved back when it returns, vectors filled in;
// after a JobFailure they are left empty. The outer error is the job's failure (answer 500
// "Embedding task failed: {}"); the inner one embed_documents' message (answer 400).
JobResult<Result<std::size_t>> run_embed_documents_job(
    const JobSpawner& spawn, std::shared_ptr<const schema::Schema> schema,
    std::vector<schema::TypedDocument>& documents, std::optional<std::uint64_t> batch_size);

// The query embedding job: request_embeddings of `query` alone with the model, time-out and
// attempts given, run as one job and awaited; its result is handed back unchanged.
JobResult<Result<std::vector<Embedding>>> run_query_embedding_task(
    const JobSpawner& spawn, schema::EmbedModelConfig model, std::string query,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> attempts);

}  // namespace halvex::llm
