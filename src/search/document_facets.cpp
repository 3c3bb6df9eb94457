// Facets of documents held outside the segments.
#include "search/document_facets.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "schema/schema_def.hpp"
#include "schema/typed_document.hpp"
#include "search/facet_by.hpp"
#include "search/query_deadline.hpp"
#include "search/search_request.hpp"

namespace halvex::search {
namespace {

using schema::FieldType;

// Calls f(value) for each distinct string value `doc` holds in the field, as the field's
// string filter index records it: a text or string field's string, a string[] or string*
// field's non-null elements.
template <class F>
void for_each_string(const schema::TypedDocument& doc, std::uint16_t id, FieldType::Code type,
                     F f) {
  // The views passed to f point into the document's own strings, so whatever f keeps is valid only
  // while the document lives unchanged.
  const schema::FieldValue* v = doc.value_of(id);
  if (v == nullptr) return;
  if (type == FieldType::Text || type == FieldType::String) {
    if (const auto* s = std::get_if<std::string>(&v->v)) f(std::string_view(*s));
    return;
  }
  const auto* list = std::get_if<schema::OptStringList>(&v->v);
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!(*list)[i]) continue;
    const std::string_view e = *(*list)[i];
    bool seen = false;
    // Looks back over the earlier elements instead of building a set, which needs no allocation
    // but costs quadratic time in the list's length. For "a", null, "a", "b" the callback gets "a"
    // and "b" once each; nulls are tested before being read.
    for (std::size_t j = 0; j < i && !seen; ++j) seen = (*list)[j] && *(*list)[j] == e;
    if (!seen) f(e);
  }
}

std::optional<index::FacetCounts> count_values(std::span<const schema::TypedDocument* const> docs,
                                               const Roaring& facet_set,
                                               const index::FacetField& field,
                                               FieldType::Code type,
                                               const std::optional<index::FacetQuery>& query,
                                               std::size_t max_values) {
  // A segment of these documents holds no value index for a field none of them holds.
  const bool held = std::ranges::any_of(docs, [&](const schema::TypedDocument* d) {
    // This asks all the documents, not just the facet set. A field held only by documents outside
    // the set therefore still yields a result, built from empty tallies, where a field that none
    // holds yields nullopt.
    bool any = false;
    for_each_string(*d, field.field_id, type, [&](std::string_view) { any = true; });
    return any;
  });
  if (!held) return std::nullopt;
  // The keys are views into the documents, as are the tallies copied from them, so no string is
  // copied while counting.
  absl::flat_hash_map<std::string_view, std::uint64_t> counts;
  for (const std::uint32_t pos : facet_set) {
    // Roaring iterates in ascending order, so the first position past the end means that the rest
    // are past it too.
    if (pos >= docs.size()) break;
    // for_each_string reports a value once per document, so each tally is a number of documents,
    // not of occurrences: a list holding "red" twice adds 1.
    for_each_string(*docs[pos], field.field_id, type, [&](std::string_view v) { ++counts[v]; });
  }
  // The hash map gives no particular order, so nothing after this may rely on the order of the
  // tallies.
  const std::vector<std::pair<std::string_view, std::uint64_t>> tallies(counts.begin(),
                                                                        counts.end());
  return index::facet_counts_of_values(field, tallies, query, max_values);
}

index::FacetCounts count_stats(std::span<const schema::TypedDocument* const> docs,
                               const Roaring& facet_set, const index::FacetField& field,
                               FieldType::Code type) {
  index::FacetCounts out;
  out.field_name = field.name;
  index::FacetStatsTally tally;
  for (const std::uint32_t pos : facet_set) {
    if (pos >= docs.size()) break;
    const schema::FieldValue* v = docs[pos]->value_of(field.field_id);
    if (v == nullptr) continue;
    // What the field's column holds: values of the field's own kind.
    if (type == FieldType::Int32) {
      // A value of another kind than the field's is passed over, leaving the tally untouched.
      if (const auto* x = std::get_if<std::int32_t>(&v->v)) tally.add_integer(*x);
    } else if (type == FieldType::Int64) {
      if (const auto* x = std::get_if<std::int64_t>(&v->v)) tally.add_integer(*x);
    } else if (const auto* x = std::get_if<double>(&v->v)) {
      tally.add_float(*x);
    }
  }
  // Unlike count_values, this returns a result even when no document added a number.
  out.stats = tally.finish();
  return out;
}

// Each value's parent from the lowest-numbered document of the facet set holding it.
void attach_document_parents(std::vector<index::FacetCounts>& counts,
                             std::string_view return_parent,
                             std::span<const schema::TypedDocument* const> docs,
                             const Roaring& facet_set, const schema::Schema& schema) {
  const std::vector<std::string_view> names = facet_parent_fields(return_parent);
  for (index::FacetCounts& fc : counts) {
    if (std::ranges::find(names, std::string_view(fc.field_name)) == names.end()) continue;
    const std::size_t dot = fc.field_name.rfind('.');
    // The parent is what stands before the last dot: "a.b.c" gives the path "a.b". A name without
    // a dot has no enclosing object and is left without a parent.
    if (dot == std::string::npos) continue;
    const std::string_view path = std::string_view(fc.field_name).substr(0, dot);
    const auto id = schema.field_id(fc.field_name);
    if (!id || *id >= schema.fields.size()) continue;
    const FieldType::Code type = schema.fields[*id].type.code;
    absl::flat_hash_map<std::string_view, index::FacetValueCount*> wanted;
    // The map points into fc.counts and its keys view the value strings there, so neither that
    // vector nor its values may change until the scan is done. Setting a parent touches neither.
    for (index::FacetValueCount& v : fc.counts) wanted.emplace(v.value, &v);
    for (const std::uint32_t pos : facet_set) {
      // Values leave the map as they are found, so the scan can end long before the facet set
      // does.
      if (wanted.empty() || pos >= docs.size()) break;
      for_each_string(*docs[pos], *id, type, [&](std::string_view value) {
        const auto it = wanted.find(value);
        if (it == wanted.end()) return;
        it->second->parent = facet_parent_of(*docs[pos], path, schema);
        // Erasing makes the first document win, and ascending iteration makes that the
        // lowest-numbered one. It has to follow the parent's assignment, because it invalidates
        // the iterator.
        wanted.erase(it);
      });
    }
  }
}

}  // namespace

std::vector<index::FacetCounts> compute_document_facets(
    const SearchRequest& request, std::span<const index::FacetField> fields,
    std::span<const schema::TypedDocument* const> docs, const Roaring& candidates,
    const schema::Schema& schema, const std::optional<FacetSamplePlace>& place) {
  std::vector<index::FacetCounts> out;
  if (fields.empty() || docs.empty()) return out;
  // Every value: the merge with the segments' counts cuts.
  const std::size_t max_values = std::numeric_limits<std::size_t>::max();
  const auto facet_query = parse_facet_query(request.facet_query);
  const auto sample = request_facet_sample(request, candidates, place);
  // This refers either to the local sample or to the caller's candidates, without a copy. Counts,
  // statistics and parents all go through it, so a parent is looked for only among the documents
  // that were counted.
  const Roaring& facet_set = sample ? *sample : candidates;
  // Past the deadline the counting stops; the search fails after the phase.
  PhaseDeadline deadline(SearchPhase::Facets, request.query_deadline, 1);
  for (const index::FacetField& f : fields) {
    // Leaving here hands back the facets counted so far, without the sampled mark or the parents
    // set below.
    if (deadline.passed()) return out;
    if (f.field_id >= schema.fields.size()) continue;
    const FieldType type = schema.fields[f.field_id].type;
    switch (index::facet_kind(type)) {
      case index::FacetKind::Stats:
        out.push_back(count_stats(docs, facet_set, f, type.code));
        break;
      case index::FacetKind::Values:
        // A field that none of the documents holds adds no entry, rather than an empty one.
        if (auto c = count_values(docs, facet_set, f, type.code, facet_query, max_values)) {
          out.push_back(std::move(*c));
        }
        break;
      case index::FacetKind::None:
        break;
    }
  }
  if (sample) {
    for (index::FacetCounts& fc : out) fc.sampled = true;
  }
  // Parents are attached last because they are looked up for the values already in the output. The
  // deadline is asked again since this step walks the documents once more for each named field.
  if (request.facet_return_parent && !deadline.passed()) {
    attach_document_parents(out, *request.facet_return_parent, docs, facet_set, schema);
  }
  return out;
}

}  // namespace halvex::search
