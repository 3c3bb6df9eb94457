// POST /analytics/flush over services/analytics_flush.
#include "server/routes/analytics_flush.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>

#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/answer_later.hpp"
#include "services/analytics_flush.hpp"

namespace halvex::server {
namespace {

// The flush, its turn among flushes included: on a request-pool thread.
Response flush_now(const std::shared_ptr<CollectionsState>& state, const Request& request) {
  hold_job_for_tests("analytics flush");
  // A key flushes only the rules whose collections it may touch.
  auto flushed = services::flush_analytics(
      state,
      [&](std::span<const std::string> names) -> std::optional<std::vector<std::string>> {
        auto checked = authorize_request_collections(*state, request, names);
        if (!checked) return std::nullopt;
        return std::move(*checked);
      },
      spawn_provider_job);
  // Every failed batch is answered (and logged) as its write would be; the first is the answer.
  std::optional<Response> first_failure;
  for (const Error& failed : flushed.failed) {
    Response answer = ApiError::from(failed).into_response();
    if (!first_failure) first_failure = std::move(answer);
  }
  if (flushed.stopped) {
    // Taken nothing, as shutdown has begun: answered as a write refused then is.
    if (flushed.stopped->kind == ErrorKind::ServiceUnavailable) {
      return message_response(503, flushed.stopped->message);
    }
    return ApiError::from(*flushed.stopped).into_response();
  }
  if (first_failure) return std::move(*first_failure);
  // The other documents were written; the first one refused is the answer.
  if (!flushed.refused.empty()) return ApiError::from(flushed.refused.front()).into_response();
  return Response::json("{\"ok\":true}");
}

}  // namespace

Response analytics_flush_handler(const std::shared_ptr<CollectionsState>& state, Request& request) {
  // No I/O worker waits for another flush's turn or for the writes (which may embed). On the
  // request pool: the writes of batch collections wait on blocking-pool jobs of their own.
  // A flush whose client has gone before its turn takes nothing.
  return answer_from_request_pool(
      *state, [state, request] { return flush_now(state, request); },
      [](std::string_view what) {
        return ApiError(ApiError::Internal, fmt::format("Analytics flush task failed: {}", what))
            .into_response();
      },
      request.gone);
}

}  // namespace halvex::server
