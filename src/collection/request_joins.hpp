// RequestJoins: what one search request reaches of other collections through references:
// JOIN filters, JOIN sort keys, reference facets and reference includes.
//
// Each joined collection is resolved through the aliases, checked with the request's access
// decision (refused counts as unknown) and snapshotted once per request. A JOIN's joined side
// is evaluated once per request over the live documents (every segment less its deletions,
// plus the overlay); the searched side is evaluated per segment with that segment's own
// reference index or id map, and per document for overlay documents. Sorts, facets and
// includes read the live copies of the referenced documents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <roaring/roaring.hh>
#include <string>
#include <string_view>
#include <vector>

#include "collection/join_target.hpp"
#include "collection/overlay_merge.hpp"
#include "filter/document_match.hpp"
#include "filter/filter_node.hpp"
#include "index/facet_counts.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/facet_by.hpp"
#include "search/hit_projection.hpp"
#include "search/query_deadline.hpp"
#include "search/search_response.hpp"
#include "search/search_segment.hpp"
#include "search/sort_spec.hpp"

namespace halvex::search {
class AnswerBudget;
}  // namespace halvex::search

namespace halvex::collection {

class AliasRegistry;
class CollectionRegistry;

// Whether the request may search a collection, named as written and as resolved.
using JoinAccess = std::function<bool(std::string_view written, std::string_view resolved)>;

// A JOIN leaf's joined side, evaluated once.
struct JoinSelection {
  enum class Direction : std::uint8_t { None, Forward, Reverse };
  // Forward: the searched collection's field refers to the joined one; `ids` are the joined
  // documents that match. Reverse: the joined collection refers to the searched one; `ids` are
  // the keys its matching documents refer to. Sorted by bytes, distinct.
  Direction direction = Direction::None;
  std::uint16_t field_id = 0;  // Forward: the searched collection's reference field
  std::vector<std::string> ids;

  // The documents of a searched segment the selection names.
  Roaring documents_of(const index::IndexSegment& segment) const;
  // Whether a searched document (an overlay copy) is selected.
  bool selects(const schema::TypedDocument& doc) const;
};

// One `$Name(fields)` entry of include_fields; `fields` empty or {"*"}: every member.
struct ReferenceInclude {
  std::string name;
  std::vector<std::string> fields;
};

// The `$Name(...)` entries of an include_fields text, in order (a name without "(" gives none).
std::vector<ReferenceInclude> parse_reference_includes(std::string_view include_fields);

class RequestJoins {
 public:
  // `aliases` may be null (no alias resolves); `access` empty: every collection may be read.
  // `key_fields`: a scoped key's field lists, which every joined collection is read through
  // (its view of their schemas, and the included documents trimmed by them).
  RequestJoins(std::shared_ptr<const CollectionRegistry> registry,
               std::shared_ptr<const AliasRegistry> aliases, std::string searched_name,
               std::shared_ptr<const schema::Schema> searched_schema, JoinAccess access,
               search::ProjectionLists key_fields = {});
  RequestJoins(const RequestJoins&) = delete;
  RequestJoins& operator=(const RequestJoins&) = delete;

  // The callables the segment searches use; valid while this object lives.
  const search::JoinContext& context() const { return context_; }
  // Decides JOIN leaves on the searched collection's overlay documents.
  const filter::JoinDocumentMatcher& document_matcher() const { return matcher_; }

  // Every JOIN leaf of `filter` whose collection the request may read has its inner filter
  // parsed against that collection's schema: a numeric field compared with a value that is no
  // number fails with the parser's BadRequest, as it does outside a JOIN (a leaf of another
  // source's filter with filter::other_source_filter_message()). Any other failure is left to
  // the evaluation (a WARN, and the leaf matches nothing).
  Status check_filter(const filter::FilterNode& filter) const;

  // The joined side of a JOIN leaf (cached per collection name and inner text). Logs the WARN
  // events of an unknown collection, an inner filter that does not parse, and two collections
  // without a reference between them (target halvex::filter::ops).
  std::shared_ptr<const JoinSelection> selection(const filter::FilterNode::Join& join) const;

  // JOIN sort values of the candidates of `segment`: m entries, NaN without a value; nullopt
  // when the clause cannot be resolved.
  std::optional<std::vector<double>> sort_values(const search::SortSpec::Join& clause,
                                                 const index::IndexSegment& segment,
                                                 const Roaring& candidates, std::uint32_t m) const;
  // The same value for one document (NaN without one or when the clause cannot be resolved).
  double sort_value(const search::SortSpec::Join& clause, const index::IndexSegment& segment,
                    std::uint32_t doc) const;

  // The same value for a searched overlay document, read from its reference field's first key.
  double document_sort_value(const search::SortSpec::Join& clause,
                             const schema::TypedDocument& doc) const;
  // document_sort_value as a callable for the overlay merge; valid while this object lives.
  const DocumentJoinSort& document_sort() const { return document_sort_; }

  // The reference facets of `segment`'s candidates, one entry per answerable pair.
  std::vector<index::FacetCounts> facets(std::span<const search::ReferenceFacet> pairs,
                                         const Roaring& candidates,
                                         const index::IndexSegment& segment,
                                         std::size_t max_facet_values) const;
  // The same for documents outside the segments (overlay documents, position = number), over
  // the positions in `candidates`.
  std::vector<index::FacetCounts> document_facets(
      std::span<const search::ReferenceFacet> pairs,
      std::span<const schema::TypedDocument* const> docs, const Roaring& candidates,
      std::size_t max_facet_values) const;

  // Puts the referenced documents of every `$Name(...)` entry of include_fields into the hits'
  // documents under Name (one: an object, several: an array in key order, none: no member).
  // An entry repeated as it stands (its fields in any order) is expanded once, and so is a key
  // a hit's list repeats (where it first stands). The documents added count against `budget`,
  // every hit's (SearchHit::included_bytes, which the answer's writer counts for its free first
  // hit too), and the expansion stops at `deadline`, read within a hit's list too:
  // answer_too_large() or query_timed_out(), what it added left to the caller to drop.
  Status expand_reference_includes(search::SearchResponse& response,
                                   std::string_view include_fields,
                                   search::AnswerBudget* budget = nullptr,
                                   const search::QueryDeadline& deadline = std::nullopt) const;

 private:
  // The collection `written` names, when it exists and the request may search it (cached).
  std::shared_ptr<const JoinTarget> target(std::string_view written) const;
  std::shared_ptr<const JoinSelection> evaluate(const filter::FilterNode::Join& join) const;
  // What a JOIN sort clause reads: the referenced collection, its field and the segment's
  // reference index; nullopt when any of them is missing.
  struct SortSource {
    std::shared_ptr<const JoinTarget> joined;
    std::uint16_t field = 0;
    const index::ReferenceIndex* reference = nullptr;
    double value_of_key(std::string_view key) const;
  };
  // One entry per answerable pair, from the keys (with how often the candidates reference
  // each) that `keys_of_field` gives for the searched collection's reference field (nullopt:
  // none to count).
  std::vector<index::FacetCounts> reference_facets(
      std::span<const search::ReferenceFacet> pairs, std::size_t max_facet_values,
      const std::function<std::optional<std::vector<std::pair<std::string_view, std::uint64_t>>>(
          std::uint16_t)>& keys_of_field) const;
  std::optional<SortSource> sort_source(const search::SortSpec::Join& clause,
                                        const index::IndexSegment& segment) const;

  std::shared_ptr<const CollectionRegistry> registry_;
  std::shared_ptr<const AliasRegistry> aliases_;
  std::string searched_name_;
  std::shared_ptr<const schema::Schema> searched_schema_;
  JoinAccess access_;
  search::ProjectionLists key_fields_;
  search::JoinContext context_;
  filter::JoinDocumentMatcher matcher_;
  DocumentJoinSort document_sort_;

  mutable std::mutex mutex_;  // guards the two caches; never held while evaluating
  mutable std::map<std::string, std::shared_ptr<const JoinTarget>, std::less<>> targets_;
  mutable std::map<std::string, std::shared_ptr<const JoinSelection>, std::less<>> selections_;
};

}  // namespace halvex::collection
