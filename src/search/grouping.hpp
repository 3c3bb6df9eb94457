// Grouping of hits: group_by parsing, group keys and the four grouping paths.
//
// Groups are found by their exact key bytes (kind and payload of every group field), so two
// different keys never share a group even when their 64-bit hashes collide. Output order never
// depends on hash-map iteration: groups keep a creation-order list.
#pragma once

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "search/hit_compare.hpp"
#include "search/sort_spec.hpp"

namespace halvex::schema {
struct Schema;
struct TypedDocument;
struct FieldValue;
}  // namespace halvex::schema
namespace halvex::index {
struct IndexSegment;
struct StringFilterIndex;
}  // namespace halvex::index

namespace halvex::search {

// `group_limit` (3 when absent) and `group_missing_values` (true when absent) with the
// group field ids. `fields` must outlive the grouping call.
struct GroupSettings {
  std::span<const std::uint16_t> fields;
  std::uint64_t limit = 3;
  bool missing_values = true;
};

// One finished group: key values in group_by order, its retained hits in hit order and the
// number of candidates that fell into it (not capped by the limit).
struct FinishedGroup {
  boost::json::array key;
  std::vector<ScoredDoc> hits;
  std::uint64_t found = 0;
};

struct GroupingResult {
  std::vector<FinishedGroup> groups;
  std::uint64_t found_docs = 0;  // candidates, keyless and unreadable ones included
};

// Splits at ',', trims, skips empty pieces; every name must be a field with faceting enabled.
// Errors are ErrorKind::BadRequest with the user-facing message. Repeats are kept.
Result<std::vector<std::uint16_t>> parse_group_by(std::string_view text,
                                                  const schema::Schema& schema);

// The key value of one field value (nullptr: absent): nullopt means missing.
std::optional<boost::json::value> group_key_value(const schema::FieldValue* value);

// Key values of a document; nullopt when a field is missing and missing values are refused.
std::optional<boost::json::array> group_key_values(const schema::TypedDocument& doc,
                                                   std::span<const std::uint16_t> fields,
                                                   bool missing_values);

// 64-bit hash of the same key (equal keys hash equally; a missing value has its own marker).
std::optional<std::uint64_t> group_key_hash(const schema::TypedDocument& doc,
                                            std::span<const std::uint16_t> fields,
                                            bool missing_values);

// Unscored, no sort clauses: groups in order of first appearance, hits in document order.
GroupingResult group_candidates(const Roaring& candidates, const index::IndexSegment& segment,
                                const GroupSettings& settings);

// One string field with a filter index: groups in ascending value order, the null group last.
// Never reads a document.
GroupingResult group_by_string_filter_index(const Roaring& candidates,
                                            const index::StringFilterIndex& index,
                                            std::uint64_t limit, bool missing_values);

// Scored, no sort clauses: each group keeps its `limit` best hits, best score first and equal
// scores oldest (lowest document number) first; groups ordered by their first hit in that
// order (groups without hits in creation order), so several segments merged oldest first give
// the same order. `scores` is indexed by document number (missing entries read as 0; NaN
// counts as lowest).
GroupingResult group_scored_candidates(const Roaring& candidates, std::span<const float> scores,
                                       const index::IndexSegment& segment,
                                       const GroupSettings& settings);

// Every candidate in hit order under `specs` (one Field clause with a sort index: the index's
// rank order; otherwise compare_hits after fetch_sort_keys).
std::vector<ScoredDoc> sort_candidates_for_grouping(const Roaring& candidates,
                                                    std::span<const SortSpec> specs,
                                                    std::span<const float> scores,
                                                    const index::IndexSegment& segment,
                                                    const JoinSortKeys* join,
                                                    const VectorDistanceMap* vector_distances);

// Groups an ordered list: first `limit` documents of each group in list order, groups in
// creation order. `found_docs` is reported unchanged.
GroupingResult group_sorted_hits(std::span<const ScoredDoc> ordered,
                                 const index::IndexSegment& segment,
                                 const GroupSettings& settings, std::uint64_t found_docs);

// Stable reorder by found: larger first for Desc.
void sort_groups_by_found(std::vector<FinishedGroup>& groups, SortOrder order);

// Groups (page - 1) x per_page .. + per_page - 1 (saturating); page 0 is read as 1.
std::vector<FinishedGroup> page_groups(std::vector<FinishedGroup> groups, std::uint64_t per_page,
                                       std::uint64_t page);

// The hits (each group's, up to its retained list) of the groups before that page.
std::uint64_t hits_before_page(std::span<const FinishedGroup> groups, std::uint64_t per_page,
                               std::uint64_t page);

// What the grouped search needs besides the candidates.
struct GroupingInput {
  const Roaring* candidates = nullptr;
  std::span<const float> scores;  // by document number; empty for unscored searches
  bool scored = false;            // a text or vector query
  std::span<const SortSpec> specs;
  const JoinSortKeys* join = nullptr;
  const VectorDistanceMap* vector_distances = nullptr;
};

// Chooses the path (string filter index, unscored, scored, sorted), then applies a
// `_group_found` clause. The page is not cut here.
GroupingResult group_hits(const GroupingInput& input, const index::IndexSegment& segment,
                          const schema::Schema& schema, const GroupSettings& settings);

}  // namespace halvex::search
