// Writing a stored document as the JSON of TypedDocument::to_json, without building the value.
#pragma once

#include <cstdint>

namespace halvex::common {
class JsonWriter;
}
namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema
namespace halvex::index {
struct DocStore;
}

namespace halvex::search {

// Writes what `w.value(doc.to_json(schema))` writes: the members in byte order of their keys.
void write_stored_document(common::JsonWriter& w, const schema::TypedDocument& doc,
                           const schema::Schema& schema);

// Writes what the first form writes for `store.get_document(doc)`, reading strings in place;
// `doc` must be below the store's doc_count.
void write_stored_document(common::JsonWriter& w, const index::DocStore& store,
                           std::uint32_t doc, const schema::Schema& schema);

}  // namespace halvex::search
