// collections.json: the list of every collection the server keeps, one entry per collection
// with its whole schema and its creation time.
//
// The file is one pretty-printed JSON array (see registry_file.hpp for the layout and the
// rewrite and load procedures). An entry holds the schema's members side by side with
// `created_at`, in this order: name, fields, default_sorting_field (when set),
// enable_nested_fields, symbols_to_index and token_separators (when not empty),
// default_language (its code, when not English), persistence_enabled, index_mode,
// metadata, synonym_sets and curation_sets (when present), created_at, life. A field holds name,
// type, facet, index, optional, sort, stem, then locale, num_dim, vec_dist, reference,
// drop (only true), stem_dictionary and embed when set. The embedding api_key is kept in
// clear: the file is the only place it is stored, so it is created 0600.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"
#include "schema/schema_reader.hpp"

namespace halvex::persistence {

// collections.json holds embedding api keys: written 0600.
inline constexpr RegistryFileInfo kCollectionListFile{
    kCollectionsFile.file_name, kCollectionsFile.load_failed, kCollectionsFile.loaded,
    kCollectionsFile.persist_failed, true};

// The whole file text for `entries`, in the given order.
std::string collection_list_text(const std::vector<schema::PersistedCollection>& entries);

// Rewrites collections.json atomically. On failure logs "Failed to persist collections: {}"
// and returns the error.
Status save_collection_list(const std::filesystem::path& data_dir,
                            const std::vector<schema::PersistedCollection>& entries);

// Every entry of collections.json, in file order; empty when the file is missing. A file that
// is unreadable as a list (any entry refused) is moved aside and yields no entries; an
// environment error is returned and touches nothing.
Result<std::vector<schema::PersistedCollection>> load_collection_list(
    const std::filesystem::path& data_dir);

// The names of the entries of a collections.json text, in file order, read as
// load_collection_list reads them but without touching any file; the read's error when the
// text is no such list.
Result<std::vector<std::string>> collection_list_names(std::string_view text);

}  // namespace halvex::persistence
