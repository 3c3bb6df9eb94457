// The writes of every live document a filter matches (PATCH and DELETE
// /collections/{name}/documents?filter_by=) and the filter of such a document request: the
// request's own filter_by and a scoped key's, each parsed alone and joined with AND. Selection
// reads the live view (segments less deletions, the overlay over them). Both writes run under
// the collection's write lock, and on a batch collection under its bundle-writer lock from the
// selection to the store; a batch write is answered once its index is saved, a realtime one
// publishes one overlay snapshot. Refusals are errors whose kind is the answer's status.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "filter/filter_node.hpp"
#include "services/collections_state.hpp"

namespace halvex::auth {
struct ResolvedKey;
}

namespace halvex::services {

// `text` is the request's filter_by, already trimmed; empty means none. A text that does not
// parse is a BadRequest with the parser's message, one that parses to nothing BadRequest
// "Invalid filter expression.". Nullopt when neither the request nor `key` filters.
Result<std::optional<filter::FilterNode>> document_request_filter(const auth::ResolvedKey* key,
                                                                  std::string_view text,
                                                                  const schema::Schema& schema);

// Deletes every live document that `filter_by` and `key`'s filter match; with `truncate`,
// `filter_by` is not read and every document the key's filter matches goes. The number
// deleted. `name` is the collection as the caller named it (for messages). A key with a
// document filter is refused truncation by the caller, before this is called.
Result<std::uint64_t> delete_documents_by_filter(const std::shared_ptr<CollectionsState>& state,
                                                 const auth::ResolvedKey* key,
                                                 std::shared_ptr<collection::Collection> c,
                                                 std::string_view name, std::string_view filter_by,
                                                 bool truncate);

// Sets every member of `patch` but "id" over each live document that `filter_by` and `key`'s
// filter match. Every match is typed before anything is written: one that does not type, or
// one the patch would move out of the key's filter (Forbidden), writes nothing. The number
// updated; BadRequest "Expected JSON object" when `patch` is not an object.
Result<std::uint64_t> update_documents_by_filter(const std::shared_ptr<CollectionsState>& state,
                                                 const auth::ResolvedKey* key,
                                                 std::shared_ptr<collection::Collection> c,
                                                 std::string_view name, std::string_view filter_by,
                                                 const boost::json::value& patch);

}  // namespace halvex::services
