// The facet phase of a search.
#include "search/search_facets.hpp"

#include "common/json_write.hpp"

#include <absl/container/flat_hash_set.h>

#include <boost/json/serialize.hpp>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/facet_by.hpp"
#include "search/query_deadline.hpp"
#include "search/search_request.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {

std::uint64_t effective_sample_percent(std::optional<std::uint64_t> requested) {
  // The absent case must be settled before the clamp, since an explicit 0 becomes 1 and samples
  // while an absent percent means no sampling.
  if (!requested) return 100;
  return std::clamp<std::uint64_t>(*requested, 1, 100);
}

FacetSamplePlace FacetSampleExchange::place_of(std::size_t segment) const {
  FacetSamplePlace place;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // With counts {10, 20, 5}, segment 1 gets before = 10 and total = 35.
    if (i < segment) place.before += counts[i];
    place.total += counts[i];
  }
  return place;
}

bool facet_sampling_requested(const SearchRequest& request) {
  return request.facet_by && effective_sample_percent(request.facet_sample_percent) <= 99;
}

std::optional<Roaring> facet_sample(const Roaring& candidates, std::uint64_t percent,
                                    std::uint64_t threshold,
                                    const std::optional<FacetSamplePlace>& place) {
  // With a place the bundle's total decides, so the segments of a bundle agree on whether to
  // sample even when one of them alone is under the threshold.
  const std::uint64_t total = place ? place->total : candidates.cardinality();
  if (percent > 99 || total <= threshold) return std::nullopt;
  // Integer division makes the share approximate: 30 percent gives step 3, about a third of the
  // candidates. The max guards the division when a caller passes 0.
  const std::uint64_t step = 100 / std::max<std::uint64_t>(percent, 1);
  Roaring sample;
  // Percents from 51 to 99 give step 1. The full set comes back as a sample rather than as
  // nullopt, so the counts are still marked sampled.
  if (step <= 1) return candidates;
  std::vector<std::uint32_t> picked;
  picked.reserve(static_cast<std::size_t>(candidates.cardinality() / step + 1));
  // Starts at the segment's position within the bundle, modulo the step. With before = 10 and step
  // 3, i starts at 1 and the third candidate is picked first, which is bundle position 12, a
  // multiple of 3.
  std::uint64_t i = place ? place->before % step : 0;
  for (std::uint32_t doc : candidates) {
    if (i % step == 0) picked.push_back(doc);
    ++i;
  }
  sample.addMany(picked.size(), picked.data());
  return sample;
}

std::optional<Roaring> request_facet_sample(const SearchRequest& request, const Roaring& candidates,
                                            const std::optional<FacetSamplePlace>& place) {
  return facet_sample(candidates, effective_sample_percent(request.facet_sample_percent),
                      request.facet_sample_threshold.value_or(0), place);
}

// The lookup captures `segment` by reference, so the segment must outlive the returned source. A
// field with no string filter index yields nullopt.
index::FacetSource facet_source(const index::IndexSegment& segment,
                                const schema::Schema& schema) {
  return index::FacetSource{
      segment.docs, schema,
      [&segment](std::uint16_t id) -> std::optional<index::StringValueBitmaps> {
        const auto it = segment.string_filters.find(id);
        if (it == segment.string_filters.end()) return std::nullopt;
        return index::StringValueBitmaps{it->second.values, it->second.bitmaps};
      }};
}

void attach_facet_parents(std::vector<index::FacetCounts>& counts, std::string_view return_parent,
                          const Roaring& facet_set, const index::IndexSegment& segment,
                          const schema::Schema& schema) {
  const std::vector<std::string_view> names = facet_parent_fields(return_parent);
  for (index::FacetCounts& fc : counts) {
    if (std::ranges::find(names, std::string_view(fc.field_name)) == names.end()) continue;
    // The last dot splits off the leaf key: "address.geo.city" gives the path "address.geo".
    const std::size_t dot = fc.field_name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view path = std::string_view(fc.field_name).substr(0, dot);
    const auto id = schema.field_id(fc.field_name);
    if (!id) continue;
    const auto sfi = segment.string_filters.find(*id);
    if (sfi == segment.string_filters.end()) continue;
    for (index::FacetValueCount& value : fc.counts) {
      const Roaring* docs = sfi->second.get(value.value);
      if (docs == nullptr) continue;
      // Intersecting with the counted set keeps the parent from coming from a document outside the
      // search's candidates or their sample. The empty case must be skipped because minimum() of
      // an empty bitmap names no real document.
      const Roaring holding = *docs & facet_set;
      if (holding.isEmpty()) continue;
      const auto typed = segment.docs.get_document(holding.minimum());
      if (!typed) continue;
      value.parent = facet_parent_of(*typed, path, schema);
    }
  }
}

// The names are views into `return_parent`, so its text must outlive the result. They keep the
// order of first appearance: "a.x, b.y,a.x" gives "a.x" and "b.y".
std::vector<std::string_view> facet_parent_fields(std::string_view return_parent) {
  std::vector<std::string_view> names;
  absl::flat_hash_set<std::string_view> seen;
  std::size_t start = 0;
  // The bound is inclusive so that the last piece is read too; after it, start is size + 1 and the
  // loop ends.
  while (start <= return_parent.size()) {
    std::size_t comma = return_parent.find(',', start);
    if (comma == std::string_view::npos) comma = return_parent.size();
    const std::string_view name =
        detail::trim_white_space(return_parent.substr(start, comma - start));
    // A name given twice counts once.
    if (seen.insert(name).second) names.push_back(name);
    start = comma + 1;
  }
  return names;
}

std::optional<std::string> facet_parent_of(const schema::TypedDocument& doc,
                                           std::string_view path, const schema::Schema& schema) {
  // Renders the whole document and then walks pointers into it, so `rendered` must stay alive
  // until the text is written at the end.
  const boost::json::value rendered = doc.to_json(schema);
  const boost::json::value* at = &rendered;
  std::size_t from = 0;
  // For "a.b" from goes 0, 2, 4 and stops past the length 3. A missing key or a non-object sets
  // `at` to null, which ends the walk early.
  while (at != nullptr && from <= path.size()) {
    std::size_t to = path.find('.', from);
    if (to == std::string_view::npos) to = path.size();
    const auto* obj = at->if_object();
    at = obj ? obj->if_contains(path.substr(from, to - from)) : nullptr;
    from = to + 1;
  }
  if (at == nullptr) return std::nullopt;
  return common::write_json(*at);
}

std::vector<index::FacetCounts> compute_search_facets(
    const SearchRequest& request, std::span<const index::FacetField> fields,
    const Roaring& candidates, const index::IndexSegment& segment, const schema::Schema& schema,
    const std::optional<FacetSamplePlace>& place) {
  std::vector<index::FacetCounts> out;
  if (fields.empty()) return out;
  const std::size_t max_values = segment_max_facet_values(request);
  const auto facet_query = parse_facet_query(request.facet_query);
  const auto sample = request_facet_sample(request, candidates, place);
  // Refers to the sample or to the caller's candidates without a copy; counting and parent lookup
  // both use this set, so a parent comes from a counted document.
  const Roaring& facet_set = sample ? *sample : candidates;
  index::FacetSource source = facet_source(segment, schema);
  // Past the deadline the counting stops; the search fails after the phase.
  if (request.query_deadline) {
    source.stopped = [&request] {
      return deadline_passed_in(SearchPhase::Facets, request.query_deadline);
    };
  }
  if (fields.size() >= 3) {
    out = index::compute_facets_parallel(source, facet_set, facet_query, max_values, fields);
  } else {
    for (const index::FacetField& f : fields) {
      // Checked before each field; `stopped` is unset when the request has no deadline, hence the
      // test before the call. Stopping returns the fields counted so far, without sample marks or
      // parents.
      if (source.stopped && source.stopped()) return out;
      if (auto c = index::compute_field_facets(source, facet_set, facet_query, max_values, f)) {
        out.push_back(std::move(*c));
      }
    }
  }
  if (sample) {
    for (index::FacetCounts& fc : out) fc.sampled = true;
  }
  // Attaching parents fetches and renders a document per value, so the deadline is checked once
  // more before it starts.
  if (request.facet_return_parent && !(source.stopped && source.stopped())) {
    attach_facet_parents(out, *request.facet_return_parent, facet_set, segment, schema);
  }
  return out;
}

}  // namespace halvex::search
