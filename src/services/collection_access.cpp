// The collection-access decision and the scoped key's document filter.
#include "services/collection_access.hpp"

#include <fmt/format.h>

#include "auth/authorization.hpp"
#include "auth/collection_access.hpp"
#include "collection/alias_registry.hpp"
#include "collection/request_joins.hpp"
#include "filter/document_match.hpp"
#include "filter/parser.hpp"
#include "schema/schema.hpp"
#include "services/search_road.hpp"

namespace halvex::services {

// Gathers the names to check and the names to return in one pass, then asks for a single decision
// over the whole list, so one denied name refuses the request and no partly resolved list is
// returned.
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
    // Both spellings are checked, so an alias cannot stand in for a collection the key may not
    // touch. With `a` an alias of `b` and `c` no alias, the names {a, c} give checked {a, b, c}
    // and resolved {b, c}.
    if (target != name) checked.push_back(target);
    // The move leaves `target` unspecified, so this stays after the comparison and the copy into
    // `checked`.
    resolved.push_back(std::move(target));
  }
  if (auto denial = auth::authorize_collections(key, action, checked)) {
    return std::unexpected(std::move(*denial));
  }
  return resolved;
}

bool key_may_access(const auth::ResolvedKey* key, std::string_view name) {
  // The null test comes first because the rest dereferences `key`. A bootstrap key passes without
  // its collection list being read.
  if (key == nullptr || key->kind == auth::ResolvedKey::Kind::Bootstrap) return true;
  return auth::key_allows_collection(key->key.collections, name);
}

bool key_filters_documents(const auth::ResolvedKey* key) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  return scoped != nullptr && scoped->filter_by.has_value();
}

// The special members are defined here, where RequestJoins is complete: the header only
// forward-declares it, and the unique_ptr needs the full type to destroy it.
KeyDocumentFilter::KeyDocumentFilter() = default;
KeyDocumentFilter::KeyDocumentFilter(filter::FilterNode filter,
                                     std::unique_ptr<collection::RequestJoins> joins)
    : filter_(std::move(filter)), joins_(std::move(joins)) {}
KeyDocumentFilter::KeyDocumentFilter(KeyDocumentFilter&&) noexcept = default;
KeyDocumentFilter& KeyDocumentFilter::operator=(KeyDocumentFilter&&) noexcept = default;
KeyDocumentFilter::~KeyDocumentFilter() = default;

bool KeyDocumentFilter::admits(const schema::TypedDocument& doc) const {
  if (!filter_) return true;
  // Without joins the matcher gets a null pointer in place of a document matcher.
  return filter::document_matches_filter(*filter_, doc,
                                         joins_ ? &joins_->document_matcher() : nullptr);
}

namespace {

// The key's own filter parsed against `schema`; empty when it has none.
Result<std::optional<filter::FilterNode>> parse_key_filter(const auth::ResolvedKey* key,
                                                           const schema::Schema& schema) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  // An empty optional inside a successful Result means no filter, while an error means a filter
  // that did not parse. Callers test the outer value first, then the inner one.
  if (scoped == nullptr || !scoped->filter_by) return std::nullopt;
  // The key's own filter may name the fields its lists hide.
  auto parsed = filter::parse_filter(*scoped->filter_by, schema, filter::FilterSource::Other);
  if (!parsed) return fail(ErrorKind::BadRequest, parsed.error().message);
  return std::move(*parsed);
}

// The first JOIN leaf of `node` whose collection is `resolved`, as named or through an alias.
const filter::FilterNode::Join* join_naming(const CollectionsState& state,
                                            const filter::FilterNode& node,
                                            std::string_view resolved) {
  if (const auto* join = std::get_if<filter::FilterNode::Join>(&node.node)) {
    // With alias `a` pointing to `b`, a JOIN on `a` matches the resolved name `b`. The leaf keeps
    // `a`, so the refusal quotes the name as the filter wrote it.
    const bool names =
        join->collection == resolved ||
        (state.aliases && collection::resolve_alias(*state.aliases, join->collection) == resolved);
    return names ? join : nullptr;
  }
  if (const auto* n = std::get_if<filter::FilterNode::Not>(&node.node)) {
    // A negated JOIN counts too, since its outcome still depends on the joined collection's
    // documents.
    return n->child ? join_naming(state, *n->child, resolved) : nullptr;
  }
  // AND and OR share one depth-first walk, left to right; any other leaf leaves `children` null
  // and names no collection. The pointer returned points into the caller's tree and is valid only
  // while that tree lives.
  const std::vector<filter::FilterNode>* children = nullptr;
  if (const auto* a = std::get_if<filter::FilterNode::And>(&node.node)) children = &a->children;
  if (const auto* o = std::get_if<filter::FilterNode::Or>(&node.node)) children = &o->children;
  if (children == nullptr) return nullptr;
  for (const filter::FilterNode& child : *children) {
    if (const auto* join = join_naming(state, child, resolved)) return join;
  }
  return nullptr;
}

Status refuse_parsed_joined_write(const CollectionsState& state,
                                  const std::optional<filter::FilterNode>& parsed,
                                  const std::string& resolved) {
  if (!parsed) return {};
  const auto* join = join_naming(state, *parsed, resolved);
  if (join == nullptr) return {};
  return fail(ErrorKind::Forbidden,
              fmt::format("API key's filter joins collection `{}`: it may not write that "
                          "collection.",
                          join->collection));
}

Result<KeyDocumentFilter> filter_of_parsed(const CollectionsState& state,
                                           const auth::ResolvedKey* key,
                                           const std::string& resolved,
                                           std::shared_ptr<const schema::Schema> schema,
                                           std::optional<filter::FilterNode> parsed) {
  // No filter gives the default object, which admits every document, and no joins are built.
  if (!parsed) return KeyDocumentFilter();
  // Its JOIN leaves read what the key's search would read.
  auto joins =
      make_filter_joins(search_services(state), key, resolved, std::move(schema), &*parsed);
  if (!joins) return fail(ErrorKind::BadRequest, joins.error().message);
  return KeyDocumentFilter(std::move(*parsed), std::move(*joins));
}

}  // namespace

Result<KeyDocumentFilter> key_document_filter(const CollectionsState& state,
                                              const auth::ResolvedKey* key,
                                              const std::string& resolved,
                                              std::shared_ptr<const schema::Schema> schema) {
  auto parsed = parse_key_filter(key, *schema);
  if (!parsed) return fail(std::move(parsed.error()));
  // `schema` is handed on only after the parse above has read it.
  return filter_of_parsed(state, key, resolved, std::move(schema), std::move(*parsed));
}

Status refuse_joined_write(const CollectionsState& state, const auth::ResolvedKey* key,
                           const std::string& resolved, const schema::Schema& schema) {
  auto parsed = parse_key_filter(key, schema);
  // Success here does not prove that the filter parses; key_write_filter returns the parse error
  // itself.
  if (!parsed) return {};
  return refuse_parsed_joined_write(state, *parsed, resolved);
}

Result<KeyDocumentFilter> key_write_filter(const CollectionsState& state,
                                           const auth::ResolvedKey* key,
                                           const std::string& resolved,
                                           std::shared_ptr<const schema::Schema> schema) {
  auto parsed = parse_key_filter(key, *schema);
  if (!parsed) return fail(std::move(parsed.error()));
  // One parse serves both steps, and the refusal comes first, so no joins are built for a
  // forbidden write. `refused` is a Status: it tests false when it carries the Forbidden error and
  // true when the write may go on.
  if (auto refused = refuse_parsed_joined_write(state, *parsed, resolved); !refused) {
    return fail(std::move(refused.error()));
  }
  return filter_of_parsed(state, key, resolved, std::move(schema), std::move(*parsed));
}

bool key_may_see(const KeyDocumentFilter& key_filter, const schema::TypedDocument& doc) {
  return key_filter.admits(doc);
}

}  // namespace halvex::services
