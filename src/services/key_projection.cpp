// project_document_for_key and document_for_key.
#include "services/key_projection.hpp"

#include <boost/json/value.hpp>
#include <optional>

#include "auth/auth_middleware.hpp"
#include "schema/typed_document.hpp"
#include "search/key_projection.hpp"
#include "search/key_schema_view.hpp"

namespace halvex::services {
namespace {

// Limits a document to the fields a scoped key may see. Both entry points first ask for the key's
// field lists; without a key, scoped parameters or either list, the document stays whole.
// Otherwise one trims JSON that is already built, while the other renders a stored document and
// trims the result.
std::optional<search::ProjectionLists> key_lists(const auth::ResolvedKey* key) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  if (scoped == nullptr || (!scoped->include_fields && !scoped->exclude_fields)) {
    return std::nullopt;
  }
  return search::projection_lists(scoped->include_fields, scoped->exclude_fields);
}

}  // namespace

void project_document_for_key(const auth::ResolvedKey* key, const schema::Schema& schema,
                              boost::json::value& document) {
  if (const auto lists = key_lists(key)) {
    search::project_key_document(*lists, schema.enable_nested_fields, document);
  }
}

boost::json::value document_for_key(const auth::ResolvedKey* key, const schema::TypedDocument& doc,
                                    const schema::Schema& schema) {
  const auto lists = key_lists(key);
  if (!lists) return doc.to_json(schema);
  const auto view = search::key_schema_view(schema, *lists);
  // Without a view the full schema renders the document; the trim below applies the lists in both
  // cases.
  boost::json::value out = doc.to_json(view ? *view : schema);
  search::project_key_document(*lists, schema.enable_nested_fields, out);
  return out;
}

}  // namespace halvex::services
