// PATCH and DELETE /collections/{name}/documents: every live document a filter matches. The
// request is read here; the selection and the write are `services/documents_by_filter`'s.
#include "services/documents_by_filter.hpp"

#include "auth/auth_middleware.hpp"
#include "collection/collection_registry.hpp"
#include "common/json_write.hpp"
#include "server/api_error.hpp"
#include "server/collection_access.hpp"
#include "server/extract.hpp"
#include "server/routes/collection_lifecycle.hpp"
#include "server/routes/collections.hpp"
#include "server/routes/collections_query.hpp"

namespace halvex::server {
namespace {

// Writes an object with one member: `num_deleted` and 3 give {"num_deleted":3}. A count of 0 is
// answered the same way, not as an error.
Response count_answer(std::string_view key, std::uint64_t n) {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64(key, n);
  w.end_object();
  return Response::json(w.take());
}

}  // namespace

// Reads every parameter before it looks the collection up, so a malformed one is answered with its
// own error even when the collection does not exist.
Response delete_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto filter_text = params.text("filter_by");
  if (!filter_text) return filter_text.error();
  auto truncate = params.boolean("truncate");
  if (!truncate) return truncate.error();
  // Parsed only for their errors: a malformed value ends the request, a well-formed one is dropped
  // and changes nothing below.
  if (auto batch_size = params.u64("batch_size"); !batch_size) return batch_size.error();
  if (auto ignore = params.boolean("ignore_not_found"); !ignore) return ignore.error();

  // The resolved name finds the collection in the registry; the not-found answer and the service
  // get the name as the path gave it.
  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);

  // Two layers: a parse error has returned above, and here an absent `truncate` counts as false.
  const bool all = truncate->value_or(false);
  // Truncation empties the collection as a whole: not for a key with a document filter.
  if (all) {
    // Both refusals come before the service call, which starts the delete and takes `c` over; its
    // name and schema are read here while it is still held.
    if (auto refused = refuse_joined_write(*state, request, c->name(), *c->schema())) {
      return std::move(*refused);
    }
    if (auto refused = refuse_whole_collection_change(request)) return std::move(*refused);
  }
  // A missing `filter_by` and an empty one both reach the service as empty text, with `all` passed
  // beside it.
  const std::string given = filter_text->value_or("");
  auto deleted = services::delete_documents_by_filter(state, request.extension<auth::ResolvedKey>(),
                                                      std::move(c), *name, given, all);
  if (!deleted) return ApiError::from(deleted.error()).into_response();
  return count_answer("num_deleted", *deleted);
}

// Follows the delete handler's order, with the JSON body read before the lookup too: a bad body is
// answered before an unknown collection. There is no truncate mode, so no whole-collection checks.
Response update_documents_by_filter_handler(const std::shared_ptr<CollectionsState>& state,
                                            Request& request) {
  auto name = path_param(request, "name");
  if (!name) return name.error();
  QueryParams params(request.query);
  auto filter_text = params.text("filter_by");
  if (!filter_text) return filter_text.error();
  auto body = json_value_body(request);
  if (!body) return body.error();

  auto resolved = resolve_collection_name(*state, request, *name);
  if (!resolved) return resolved.error();
  auto c = state->registry->get(*resolved);
  if (!c) return collection_not_found(*name);
  const std::string given = filter_text->value_or("");
  // `c` is moved into the call and must not be used after it.
  auto updated = services::update_documents_by_filter(state, request.extension<auth::ResolvedKey>(),
                                                      std::move(c), *name, given, *body);
  if (!updated) return ApiError::from(updated.error()).into_response();
  return count_answer("num_updated", *updated);
}

}  // namespace halvex::server
