// Writes and reads of single documents and the pieces the imports share with them: the
// collection current under the write lock, the write modes, the lookup by id, the merge of a
// partial document, the batch collection's rebuild and save, field discovery, and the write,
// update, read and delete of one document as the document endpoints and the agent tools do
// them. Refusals are errors whose kind is the answer's status.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection.hpp"
#include "common/result.hpp"
#include "llm/embedding_job.hpp"
#include "services/collections_state.hpp"

namespace halvex::auth {
struct ResolvedKey;
}

namespace halvex::services {

// Under the collection's write lock: the collection registered under the name now. A schema
// change may have replaced `c` since it was looked up; writing into the retired one would
// lose the write. Null when the collection is gone.
std::shared_ptr<collection::Collection> current_collection(
    CollectionsState& state, std::shared_ptr<collection::Collection> c);

// The write mode of document writes.
enum class ImportAction { Create, Upsert, Update, Emplace };
std::optional<ImportAction> parse_import_action(std::string_view text);

// The document the collection holds under `id`: the overlay's copy, none when tombstoned,
// else the first live copy in the segments (deletion bitmaps honoured).
std::optional<schema::TypedDocument> lookup_document(const collection::Overlay& overlay,
                                                     const index::IndexBundle& bundle,
                                                     std::string_view id);

// The stored document's JSON with every member of `body` (an object) set over it.
boost::json::value merge_document(const schema::TypedDocument& stored, const schema::Schema& schema,
                                  const boost::json::value& body);

// Rebuilds a batch collection's whole index as one segment: every live document except
// those whose id is `leave_out` or the id of a document of `add`, then `add` in order (a later
// copy of an id wins); then saves it and waits. Internal "Failed to persist index to disk: …"
// when the save failed (the previous index is back). Call under the collection's write lock.
Status rebuild_batch_index(const std::shared_ptr<CollectionsState>& state,
                           const std::shared_ptr<collection::Collection>& collection,
                           std::optional<std::string_view> leave_out,
                           std::vector<schema::TypedDocument> add);

// True when the schema has an object, object[] or auto field, under which writes discover
// fields.
bool has_discoverable_fields(const schema::Schema& s);

// Adds the fields that `docs` bring under object and auto fields. Returns the collection to
// work with (the replacement after a change).
Result<std::shared_ptr<collection::Collection>> discover_fields(
    const std::shared_ptr<CollectionsState>& state, std::shared_ptr<collection::Collection> c,
    const std::vector<boost::json::value>& docs, bool log_discovery);

// One document written as POST /collections/{name}/documents writes it: field discovery, the
// scoped key's filter, the write mode, typing, embedding (jobs handed to `spawn`), then the
// overlay (realtime) or a saved rebuild (batch). `name` is the collection as the caller named
// it (for messages); `invalid_prefix` goes in front of the messages of a document that does
// not type.
struct DocumentWrite {
  boost::json::value document;  // as written
  std::string id;
  bool created = false;
};
Result<DocumentWrite> write_document(const std::shared_ptr<CollectionsState>& state,
                                     const auth::ResolvedKey* key, const llm::JobSpawner& spawn,
                                     std::shared_ptr<collection::Collection> c,
                                     std::string_view name, const boost::json::value& body,
                                     ImportAction action, std::string_view invalid_prefix = {});

// The document `id` as `key` may see it: nullopt when there is no live copy or it lies
// outside the key's filter (a hidden document is as absent).
Result<std::optional<schema::TypedDocument>> visible_document(const collection::Collection& c,
                                                              const auth::ResolvedKey* key,
                                                              std::string_view id);

// PATCH /collections/{name}/documents/{id}: `body` merged over the stored document, which
// keeps its id, then written. The document as written; NotFound "Document `{}` not found."
// when no copy is visible to `key`.
Result<boost::json::value> update_document(const std::shared_ptr<CollectionsState>& state,
                                           const auth::ResolvedKey* key,
                                           std::shared_ptr<collection::Collection> c,
                                           std::string_view name, std::string_view id,
                                           const boost::json::value& body);

// Deletes the document `id` as DELETE /collections/{name}/documents/{id} does: false when no
// live copy (overlay, tombstones and every segment honoured) is visible to `key`.
Result<bool> delete_document_by_id(const std::shared_ptr<CollectionsState>& state,
                                   const auth::ResolvedKey* key,
                                   std::shared_ptr<collection::Collection> c, std::string_view name,
                                   std::string_view id);

}  // namespace halvex::services
