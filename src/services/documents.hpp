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

// The schema a write's documents are typed and checked by: the collection's own, or, when
// they bring new fields under its object and auto fields, that schema with those fields added
// at the end (the fields it has keep their positions) but not installed; `added` lists them.
// Fails as discovery does (more than kMaxFields, nesting too deep).
struct WriteSchema {
  std::shared_ptr<const schema::Schema> schema;
  std::vector<schema::FieldDef> added;
};
Result<WriteSchema> write_schema(const collection::Collection& c,
                                 const std::vector<boost::json::value>& docs);

// Installs `added` (fields of WriteSchema) as a schema change of `c` and returns the
// replacement, whose schema is the one write_schema gave for them. Call under the collection's
// write lock once the write is decided and before it is applied, so that a refused write adds
// no field. The fields join the live schema only once collections.json holds them: a failed
// rewrite refuses the write (ServiceUnavailable) and changes nothing.
Result<std::shared_ptr<collection::Collection>> install_discovered_fields(
    const std::shared_ptr<CollectionsState>& state,
    const std::shared_ptr<collection::Collection>& c, const std::vector<schema::FieldDef>& added,
    bool log_discovery);

// One document written as POST /collections/{name}/documents writes it: the write mode, typing,
// the scoped key's filter on the stored document and on the one written, embedding (jobs handed
// to `spawn`), the fields it brings, then the overlay (realtime) or a saved rebuild (batch).
// To a key with a document filter a stored document outside it is as absent to an update
// (NotFound) and refused (Forbidden) to any mode that would replace it; a written document
// outside it is refused (Forbidden). `name` is the collection as the caller named it (for
// messages); `invalid_prefix` goes in front of the messages of a document that does not type.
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
Result<std::optional<schema::TypedDocument>> visible_document(const CollectionsState& state,
                                                              const collection::Collection& c,
                                                              const auth::ResolvedKey* key,
                                                              std::string_view id);

// PATCH /collections/{name}/documents/{id}: `body` merged over the stored document, which
// keeps its id, then written with the fields it brings. The document as written; NotFound
// "Document `{}` not found." when no copy is visible to `key`, Forbidden when the merged
// document lies outside the key's filter.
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
