// The collection-access decision and the scoped key's document filter.
#include "services/collection_access.hpp"

#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "filter/document_match.hpp"
#include "filter/parser.hpp"
#include "schema/schema.hpp"

namespace halvex::services {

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

bool key_may_access(const auth::ResolvedKey* key, std::string_view name) {
  if (key == nullptr || key->kind == auth::ResolvedKey::Kind::Bootstrap) return true;
  return auth::key_allows_collection(key->key.collections, name);
}

bool key_filters_documents(const auth::ResolvedKey* key) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  return scoped != nullptr && scoped->filter_by.has_value();
}

Result<std::optional<filter::FilterNode>> key_document_filter(const auth::ResolvedKey* key,
                                                              const schema::Schema& schema) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  if (scoped == nullptr || !scoped->filter_by) return std::optional<filter::FilterNode>();
  auto parsed = filter::parse_filter(*scoped->filter_by, schema);
  if (!parsed) return fail(ErrorKind::BadRequest, parsed.error().message);
  return std::move(*parsed);
}

bool key_may_see(const std::optional<filter::FilterNode>& key_filter,
                 const schema::TypedDocument& doc) {
  return !key_filter || filter::document_matches_filter(*key_filter, doc);
}

}  // namespace halvex::services
