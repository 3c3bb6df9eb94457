// Which collections a key may touch, and which documents a scoped key may see: the decisions
// behind every handler and tool that reads or writes collections, taken on the key the
// request carries (null: no key checked, as with authentication off).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_middleware.hpp"
#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "services/collections_state.hpp"

namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema
namespace halvex::collection {
class RequestJoins;
}

namespace halvex::services {

// Resolves each name one step through the aliases and checks every name, as written and as
// resolved, against `key` for `action`: the resolved names in order, or the key's denial with
// its message.
std::expected<std::vector<std::string>, auth::AuthDenial> authorize_key_collections(
    const CollectionsState& state, const auth::ResolvedKey* key, std::span<const std::string> names,
    std::string_view action);

// True when `key` may touch the collection `name` (any action): the filter of server-wide
// reads that list collections or what belongs to them.
bool key_may_access(const auth::ResolvedKey* key, std::string_view name);

// True when `key` carries a document filter: such a key writes only documents inside it and
// changes no collection as a whole (truncation, replacing a whole index, dropping or
// re-pointing a name).
bool key_filters_documents(const auth::ResolvedKey* key);

// The filter a scoped key puts on the documents of one collection, its JOIN leaves decided as
// a search decides them: each joined collection checked against the key and read through its
// field lists, its side evaluated once for this object's life. Empty: no restriction.
class KeyDocumentFilter {
 public:
  KeyDocumentFilter();
  KeyDocumentFilter(filter::FilterNode filter, std::unique_ptr<collection::RequestJoins> joins);
  KeyDocumentFilter(KeyDocumentFilter&&) noexcept;
  KeyDocumentFilter& operator=(KeyDocumentFilter&&) noexcept;
  ~KeyDocumentFilter();

  // True when the key restricts the documents.
  explicit operator bool() const { return filter_.has_value(); }
  // True when there is no restriction or the document satisfies it.
  bool admits(const schema::TypedDocument& doc) const;

 private:
  std::optional<filter::FilterNode> filter_;
  std::unique_ptr<collection::RequestJoins> joins_;
};

// The filter `key` puts on the documents of the collection `resolved` as typed by `schema`
// (the collection's, or the schema a write types its documents by). A key filter that does
// not parse for this collection, or a JOIN in it comparing a number with a value that is no
// number, is a BadRequest with the parser's message, as a search with it would be.
Result<KeyDocumentFilter> key_document_filter(const CollectionsState& state,
                                              const auth::ResolvedKey* key,
                                              const std::string& resolved,
                                              std::shared_ptr<const schema::Schema> schema);

// Forbidden when a JOIN of `key`'s own filter names the collection `resolved`, directly or
// through an alias: such a key writes nothing there, since its writes would move other
// documents in or out of its view. `schema` types the key's filter; a filter that does not
// parse is left to key_document_filter.
Status refuse_joined_write(const CollectionsState& state, const auth::ResolvedKey* key,
                           const std::string& resolved, const schema::Schema& schema);

// The filter a write by `key` to the collection `resolved` must hold before and after:
// refuse_joined_write, then key_document_filter. Every write road takes its key filter here.
Result<KeyDocumentFilter> key_write_filter(const CollectionsState& state,
                                           const auth::ResolvedKey* key,
                                           const std::string& resolved,
                                           std::shared_ptr<const schema::Schema> schema);

// False when a key filter is given and the document does not satisfy it.
bool key_may_see(const KeyDocumentFilter& key_filter, const schema::TypedDocument& doc);

}  // namespace halvex::services
