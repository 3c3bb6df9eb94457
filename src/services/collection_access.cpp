// The collection-access decision and the scoped key's document filter.
#include "services/collection_access.hpp"

#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "collection/request_joins.hpp"
#include "filter/document_match.hpp"
#include "filter/parser.hpp"
#include "schema/schema.hpp"
#include "services/search_road.hpp"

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

KeyDocumentFilter::KeyDocumentFilter() = default;
KeyDocumentFilter::KeyDocumentFilter(filter::FilterNode filter,
                                     std::unique_ptr<collection::RequestJoins> joins)
    : filter_(std::move(filter)), joins_(std::move(joins)) {}
KeyDocumentFilter::KeyDocumentFilter(KeyDocumentFilter&&) noexcept = default;
KeyDocumentFilter& KeyDocumentFilter::operator=(KeyDocumentFilter&&) noexcept = default;
KeyDocumentFilter::~KeyDocumentFilter() = default;

bool KeyDocumentFilter::admits(const schema::TypedDocument& doc) const {
  if (!filter_) return true;
  return filter::document_matches_filter(*filter_, doc,
                                         joins_ ? &joins_->document_matcher() : nullptr);
}

Result<KeyDocumentFilter> key_document_filter(const CollectionsState& state,
                                              const auth::ResolvedKey* key,
                                              const std::string& resolved,
                                              std::shared_ptr<const schema::Schema> schema) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  if (scoped == nullptr || !scoped->filter_by) return KeyDocumentFilter();
  // The key's own filter may name the fields its lists hide.
  auto parsed = filter::parse_filter(*scoped->filter_by, *schema);
  if (!parsed) return fail(ErrorKind::BadRequest, parsed.error().message);
  if (!*parsed) return KeyDocumentFilter();
  // Its JOIN leaves read what the key's search would read.
  auto joins =
      make_filter_joins(search_services(state), key, resolved, std::move(schema), &**parsed);
  if (!joins) return fail(ErrorKind::BadRequest, joins.error().message);
  return KeyDocumentFilter(std::move(**parsed), std::move(*joins));
}

bool key_may_see(const KeyDocumentFilter& key_filter, const schema::TypedDocument& doc) {
  return key_filter.admits(doc);
}

}  // namespace halvex::services
