// OverlayOp: one change of a collection's overlay on its way to the overlay store.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::persistence {

struct OverlayOp {
  // Store the document under its id and drop the id's tombstone. The document is encoded
  // by the flush task against `schema` (the schema the document was typed by), so the write
  // path pays only for a reference count. Neither pointer may be null.
  struct Upsert {
    std::shared_ptr<const schema::TypedDocument> document;
    std::shared_ptr<const schema::Schema> schema;
  };
  // Drop the id's stored document and store a tombstone for it.
  struct Delete {
    std::string id;
  };
  // Drop each id from both the documents and the tombstones.
  struct Purge {
    std::vector<std::string> ids;
  };
  // Convert every stored document to `schema`'s field layout (the collection's schema has
  // changed). Not null.
  struct Relayout {
    std::shared_ptr<const schema::Schema> schema;
  };

  std::variant<Upsert, Delete, Purge, Relayout> op;
};

// The operations of a write: `upserts` (typed by `schema`), then `deletes`.
std::vector<OverlayOp> overlay_writes(std::vector<std::shared_ptr<const schema::TypedDocument>> upserts,
                                      std::vector<std::string> deletes,
                                      const std::shared_ptr<const schema::Schema>& schema);

}  // namespace halvex::persistence
