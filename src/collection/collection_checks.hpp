// The creation checks of a collection's name and schema, shared by creation and every
// schema change.
#pragma once

#include <expected>
#include <string_view>

#include "collection/collection_error.hpp"
#include "schema/schema_def.hpp"

namespace halvex::collection {

inline constexpr std::size_t kMaxCollections = 10000;
inline constexpr std::size_t kMaxFieldNameBytes = 256;

// Name, field count, every field, then default_sorting_field; the first failure, as Invalid.
std::expected<void, CollectionError> check_collection_schema(const schema::Schema& schema);

// True for a non-empty name of Unicode letters and digits, '_' and '-' only (the length is
// checked by check_collection_schema: persistence::kMaxCollectionNameBytes).
bool is_valid_collection_name(std::string_view name);

}  // namespace halvex::collection
