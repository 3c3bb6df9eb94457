// Writing a stored document as the JSON of TypedDocument::to_json, without building the value.
#pragma once

namespace halvex::common {
class JsonWriter;
}
namespace halvex::schema {
struct Schema;
struct TypedDocument;
}  // namespace halvex::schema

namespace halvex::search {

// Writes what `w.value(doc.to_json(schema))` writes: the members in byte order of their keys.
void write_stored_document(common::JsonWriter& w, const schema::TypedDocument& doc,
                           const schema::Schema& schema);

}  // namespace halvex::search
