// The embedding jobs: hand-over to a job thread, the wait and the job's failures.
#include "llm/embedding_job.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <utility>

#include "llm/embed_documents.hpp"

namespace halvex::llm {
namespace {

// Runs `work` as one job through `spawn` and waits for its value. The promise belongs to the
// job alone, so a job dropped unrun breaks it and the wait ends.
template <class T, class Work>
JobResult<T> run_and_wait(const JobSpawner& spawn, Work work) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  try {
    spawn([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (const std::exception& e) {
    return std::unexpected(JobFailure{fmt::format("job could not start: {}", e.what())});
  } catch (...) {
    return std::unexpected(JobFailure{"job could not start"});
  }
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) {
      return std::unexpected(JobFailure{"job was cancelled"});
    }
    return std::unexpected(JobFailure{fmt::format("job failed: {}", e.what())});
  } catch (const std::exception& e) {
    return std::unexpected(JobFailure{fmt::format("job panicked: {}", e.what())});
  } catch (...) {
    return std::unexpected(JobFailure{"job panicked"});
  }
}

}  // namespace

JobResult<Result<std::size_t>> run_embed_documents_job(
    const JobSpawner& spawn, std::shared_ptr<const schema::Schema> schema,
    std::vector<schema::TypedDocument>& documents, std::optional<std::uint64_t> batch_size) {
  // Shared with the job; the caller takes the documents back only after the job returned.
  auto docs = std::make_shared<std::vector<schema::TypedDocument>>(std::move(documents));
  documents.clear();
  auto result =
      run_and_wait<Result<std::size_t>>(spawn, [schema = std::move(schema), docs, batch_size] {
        return embed_documents(*schema, *docs, batch_size);
      });
  if (result) documents = std::move(*docs);
  return result;
}

JobResult<Result<std::vector<Embedding>>> run_query_embedding_task(
    const JobSpawner& spawn, schema::EmbedModelConfig model, std::string query,
    std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> attempts) {
  return run_and_wait<Result<std::vector<Embedding>>>(
      spawn, [model = std::move(model), query = std::move(query), timeout_ms, attempts] {
        return request_embeddings(model, {query}, timeout_ms, attempts);
      });
}

}  // namespace halvex::llm
