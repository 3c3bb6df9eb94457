// project_document_for_key.
#include "services/key_projection.hpp"

#include <boost/json/value.hpp>

#include "auth/auth_middleware.hpp"
#include "search/hit_projection.hpp"

namespace halvex::services {

void project_document_for_key(const auth::ResolvedKey* key, boost::json::value& document) {
  const auth::ScopedKeyParams* scoped = key != nullptr ? key->scoped_params() : nullptr;
  if (scoped == nullptr || (!scoped->include_fields && !scoped->exclude_fields)) return;
  search::project_document(search::projection_lists(scoped->include_fields, scoped->exclude_fields),
                           document);
}

}  // namespace halvex::services
