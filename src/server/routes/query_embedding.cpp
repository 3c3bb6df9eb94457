// embed_query_vector: the query embedding job and the rewritten vector_query.
#include "server/routes/query_embedding.hpp"

#include <fmt/format.h>

#include "llm/llm.hpp"
#include "search/vector_query.hpp"
#include "server/api_error.hpp"
#include "server/service_state.hpp"
#include "services/collections_state.hpp"

namespace halvex::server {
namespace {

// Finds the field a vector query names, has its model embed q, and writes the numbers back into
// the query text. An empty result means the search goes on, whether the query was rewritten or
// needed nothing; a Response ends it. Queries that do not qualify leave early with the request
// untouched.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text, and is empty when the text is all blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Response> embed_query_vector(CollectionsState& state, const schema::Schema& schema,
                                           search::SearchRequest& request,
                                           std::optional<std::uint64_t> timeout_ms,
                                           std::optional<std::uint64_t> attempts) {
  if (!request.vector_query) return std::nullopt;
  // A view into request.vector_query, so that string must stay unchanged until the new text is
  // built.
  const std::string_view text = *request.vector_query;
  // The field name is what precedes the first ":(". In "vec :([], k:10)" it is found at 4, and
  // "vec " is trimmed to "vec".
  const std::size_t open = text.find(":(");
  if (open == std::string_view::npos) return std::nullopt;
  const auto id = schema.field_id(trim(text.substr(0, open)));
  if (!id || !schema.fields[*id].embed) return std::nullopt;
  if (!search::vector_query_wants_embedding(text)) return std::nullopt;
  // Tested only once an embedding is known to be needed, so a query carrying its own vector may
  // still use `*`.
  if (request.q.empty() || request.q == "*") {
    return ApiError(ApiError::BadRequest,
                    "vector_query with an empty vector needs a text query `q` to embed.")
        .into_response();
  }
  // The search already runs on the provider pool (search_dispatch.cpp): the call is made here.
  (void)state;
  // The executor runs the job at once on this thread, so the call blocks until the model has
  // answered.
  auto job = llm::run_query_embedding_task([](std::function<void()> j) { j(); },
                                           schema.fields[*id].embed->model_config, request.q,
                                           timeout_ms, attempts);
  if (!job) {
    return ApiError(ApiError::Internal,
                    fmt::format("Embedding task failed: {}", job.error().description))
        .into_response();
  }
  if (!*job) {
    return ApiError(ApiError::BadRequest,
                    fmt::format("Query embedding failed: {}", job->error().message))
        .into_response();
  }
  // A successful call may still hold no vectors; front() below relies on this check.
  if ((*job)->empty()) {
    return ApiError(ApiError::BadRequest, "Query embedding failed: no embedding returned")
        .into_response();
  }
  request.vector_query =
      search::replace_vector_text(text, search::write_vector_values((*job)->front()));
  return std::nullopt;
}

}  // namespace halvex::server
