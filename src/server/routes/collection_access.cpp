// The collection-access decision of the route handlers and the scoped key's document filter.
#include "server/routes/collection_access.hpp"

#include "auth/auth_middleware.hpp"
#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "filter/document_match.hpp"
#include "filter/parser.hpp"
#include "schema/schema.hpp"
#include "server/api_error.hpp"

namespace halvex::server {

// Names are resolved through the alias registry, and both the name as given and its target are put
// to the authorization check. That check covers the whole list at once, so one denied collection
// refuses the request; on success the targets come back in the order of the names.
// authorize_request_collections feeds this from the request and turns a denial into a 403, and
// resolve_collection_name is its form for one name. For scoped keys, key_document_filter parses
// the key's filter and key_may_see applies the result to a document.
std::expected<std::vector<std::string>, auth::AuthDenial> authorize_key_collections(
    const CollectionsState& state, const auth::ResolvedKey* key, std::span<const std::string> names,
    std::string_view action) {
  std::vector<std::string> resolved;
  resolved.reserve(names.size());
  std::vector<std::string> checked;
  checked.reserve(names.size() * 2);
  for (const std::string& name : names) {
    std::string target = state.aliases ? collection::resolve_alias(*state.aliases, name) : name;
    checked.push_back(name);
    if (target != name) checked.push_back(target);
    resolved.push_back(std::move(target));
  }
  if (auto denial = auth::authorize_collections(key, action, checked)) {
    return std::unexpected(std::move(*denial));
  }
  return resolved;
}

std::expected<std::vector<std::string>, Response> authorize_request_collections(
    const CollectionsState& state, const Request& request, std::span<const std::string> names,
    std::string_view action) {
  std::string route_action;
  // An empty action means the route's own, derived from method and path. `route_action` is
  // declared outside this block because `action` becomes a view into it and is still read by the
  // call below.
  if (action.empty()) {
    route_action = auth::route_to_action(request.method, request.path).action;
    action = route_action;
  }
  auto resolved =
      authorize_key_collections(state, request.extension<auth::ResolvedKey>(), names, action);
  if (!resolved) {
    return std::unexpected(ApiError(ApiError::Forbidden, resolved.error().message).into_response());
  }
  return std::move(*resolved);
}

std::expected<std::string, Response> resolve_collection_name(const CollectionsState& state,
                                                             const Request& request,
                                                             std::string_view name) {
  const std::string one(name);
  auto resolved = authorize_request_collections(state, request, std::span(&one, 1));
  // One name went in, so a successful result holds exactly one entry and front() is valid.
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->front());
}

bool key_may_access(const Request& request, std::string_view name) {
  const auto* key = request.extension<auth::ResolvedKey>();
  // A request without a resolved key passes like a bootstrap key. For other keys the name is
  // compared as given, with no alias resolved here.
  if (key == nullptr || key->kind == auth::ResolvedKey::Kind::Bootstrap) return true;
  return auth::key_allows_collection(key->key.collections, name);
}

std::optional<Response> refuse_whole_collection_change(const Request& request) {
  const auto* key = request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  // A key with filter_by is limited to matching documents, whereas the change would affect the
  // whole collection.
  if (scoped == nullptr || !scoped->filter_by) return std::nullopt;
  return ApiError(ApiError::Forbidden, "API key is not allowed to access this resource.")
      .into_response();
}

std::expected<std::optional<filter::FilterNode>, Response> key_document_filter(
    const Request& request, const schema::Schema& schema) {
  const auto* key = request.extension<auth::ResolvedKey>();
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  // An empty optional means the key sets no filter, while a filter that does not parse against
  // this schema is a 400. Callers must keep the two apart, since key_may_see lets every document
  // through when the optional is empty.
  if (scoped == nullptr || !scoped->filter_by) return std::optional<filter::FilterNode>();
  auto parsed = filter::parse_filter(*scoped->filter_by, schema);
  if (!parsed)
    return std::unexpected(ApiError(ApiError::BadRequest, parsed.error().message).into_response());
  return std::move(*parsed);
}

bool key_may_see(const std::optional<filter::FilterNode>& key_filter,
                 const schema::TypedDocument& doc) {
  return !key_filter || filter::document_matches_filter(*key_filter, doc);
}

}  // namespace halvex::server
