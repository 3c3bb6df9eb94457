// The documents a flush writes: query documents {"id","q","count"} for query rules and
// counter updates of the target documents for counter rules, read against one snapshot.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/analytics_state.hpp"
#include "collection/overlay.hpp"
#include "common/result.hpp"
#include "index/index_bundle.hpp"
#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"

namespace halvex::analytics {

// The collection's current version of `id`: none when the overlay tombstoned it, the
// overlay's copy, else the first live copy in the segments (bundle order).
std::optional<schema::TypedDocument> find_current_document(const collection::Overlay& overlay,
                                                           const index::IndexBundle& bundle,
                                                           std::string_view id);

// The entries a query batch writes: its `limit` (kDefaultFlushLimit when absent) highest
// counts, ties by text bytes; the rest are dropped.
std::vector<std::pair<std::string, std::uint64_t>> select_query_entries(
    const PendingQueryBatch& batch);

// One document per entry with the count the destination holds added (saturating); an entry
// whose text cannot be an id or that the schema refuses is skipped with a WARN and an error
// added to `refused`.
std::vector<schema::TypedDocument> query_documents(
    std::string_view rule, const std::vector<std::pair<std::string, std::uint64_t>>& entries,
    const collection::Overlay& overlay, const index::IndexBundle& bundle,
    const schema::Schema& schema, std::vector<Error>& refused);

// `current` with `field` moved by `delta` (saturating; absent or null counts as 0), typed
// against `schema`: the document a counter flush writes. Fails when the field holds something
// other than an integer or the sum does not fit the field's type.
Result<schema::TypedDocument> counter_document(const schema::TypedDocument& current,
                                               const schema::Schema& schema,
                                               const std::string& field, std::int64_t delta);

// Every target document with its `counter_field` moved by the delta (saturating); a missing
// target is skipped with a DEBUG event, a refused update with a WARN and an error added to
// `refused`.
std::vector<schema::TypedDocument> counter_documents(const PendingDeltaBatch& batch,
                                                     const collection::Overlay& overlay,
                                                     const index::IndexBundle& bundle,
                                                     const schema::Schema& schema,
                                                     std::vector<Error>& refused);

// The integer in `doc`'s top-level `field` as a flush reads a count: 0 when absent or null,
// nullopt when it holds something else (or an integer beyond int64).
std::optional<std::int64_t> integer_field(const boost::json::value& doc, std::string_view field);

// The mark of a flush about to write `docs` into the collection `collection` (in `life`): each
// document's `field` as the collection holds it now (0 for a document it lacks) and as the
// write sets it. A document whose written field is no integer is left out.
FlushMark flush_mark(std::string collection, std::uint64_t life, std::string field,
                     const std::vector<schema::TypedDocument>& docs,
                     const collection::Overlay& overlay, const index::IndexBundle& bundle,
                     const schema::Schema& schema);

}  // namespace halvex::analytics
