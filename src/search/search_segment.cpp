// The search of one segment: checks, filter, text matching and scoring, found, facets, the
// ordered page and its hits, and the timing event.
#include "search/search_segment.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "common/log.hpp"
#include "filter/deferred_filter.hpp"
#include "filter/parser.hpp"
#include "filter/segment_eval.hpp"
#include "index/facet_counts.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/candidates.hpp"
#include "search/facet_by.hpp"
#include "search/group_hits.hpp"
#include "search/grouping.hpp"
#include "search/hit_assembly.hpp"
#include "search/decay.hpp"
#include "search/hit_compare_score_buffer.hpp"
#include "search/hit_compare_select.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/pinned_hits.hpp"
#include "search/query_analysis.hpp"
#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/scoring.hpp"
#include "search/search_facets.hpp"
#include "search/sort_parser.hpp"
#include "search/term_expansion.hpp"
#include "search/text_match_type.hpp"
#include "search/vector_query.hpp"
#include "search/vector_search.hpp"
#include "synonyms/synonym_registry.hpp"

namespace halvex::search {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "halvex::search";

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Decides both which fields a query_by of "*" expands to and which named fields are refused, so
// the two cannot drift apart.
bool is_searchable(schema::FieldType type) {
  using C = schema::FieldType::Code;
  return type.code == C::String || type.code == C::StringArray || type.code == C::StringStar ||
         type.code == C::Text;
}

// The whole text must be a number: "2.5" is read, while "", "2x" and " 2" give nullopt.
// resolve_query_fields relies on this to tell a weight behind a colon from a part of the field
// name.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  float v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Error bad_request(std::string message) {
  return Error{ErrorKind::BadRequest, std::move(message), 0};
}

// snprintf cuts a text longer than the buffer and still ends it with a zero byte, so a huge value
// cannot overrun it.
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// What one search reports to the log, filled phase by phase. The optional counts stay empty when
// their step did not run. query_type is only a view, which is sound because it is set from string
// literals.
struct Timing {
  double filter_ms = 0, text_ms = 0, vector_ms = 0, facet_ms = 0, sort_ms = 0, total_ms = 0;
  std::string_view query_type;
  std::optional<std::uint64_t> candidates_after_filter;
  std::uint64_t text_matches = 0;
  std::optional<std::uint64_t> scored_count;
  std::uint64_t found = 0;
  std::uint64_t returned = 0;
};

void log_timing(const Timing& t) {
  // Leaves before any text is formatted, so a search pays almost nothing when debug logging is
  // off.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  // The texts are named locals so that they stay alive until log::event returns, whatever a field
  // keeps of them.
  const std::string f = two_decimals(t.filter_ms), x = two_decimals(t.text_ms),
                    v = two_decimals(t.vector_ms), c = two_decimals(t.facet_ms),
                    s = two_decimals(t.sort_ms), a = two_decimals(t.total_ms);
  // Absent values are left out.
  std::vector<log::Field> fields{{"filter_ms", f}, {"text_ms", x},  {"vector_ms", v},
                                 {"facet_ms", c},  {"sort_ms", s},  {"total_ms", a},
                                 {"query_type", t.query_type}};
  if (t.candidates_after_filter) {
    fields.push_back({"candidates_after_filter", *t.candidates_after_filter});
  }
  fields.push_back({"text_matches", t.text_matches});
  if (t.scored_count) fields.push_back({"scored_count", *t.scored_count});
  fields.push_back({"found", t.found});
  fields.push_back({"returned", t.returned});
  log::event(log::Level::Debug, kTarget, "search timing", fields);
}

// The lookups of the synonym sets the request names, else the schema's; none when synonyms
// are off. Names that name no set are passed over.
SynonymExpansion synonym_expansion_of(const SearchRequest& r, const schema::Schema& schema,
                                      const synonyms::SynonymRegistry* registry) {
  // The request's list replaces the schema's and is not added to it. A synonym_sets that is
  // present but holds no names therefore turns synonyms off for this search instead of falling
  // back to the schema.
  if (!r.enable_synonyms.value_or(true) || registry == nullptr) return {};
  std::vector<std::string> names;
  if (r.synonym_sets) {
    absl::flat_hash_set<std::string_view> seen;
    for (std::string_view piece : split_trimmed(*r.synonym_sets)) {
      // A set named twice is looked up once.
      if (!piece.empty() && seen.insert(piece).second) names.emplace_back(piece);
    }
  } else if (schema.synonym_sets) {
    names = *schema.synonym_sets;
  }
  std::vector<std::shared_ptr<const synonyms::SynonymLookup>> sets;
  for (const std::string& name : names) {
    // The shared pointer keeps the lookup alive for as long as the expansion uses it.
    if (auto lookup = registry->set_lookup(name)) sets.push_back(std::move(lookup));
  }
  if (sets.empty()) return {};
  return SynonymExpansion(std::move(sets), schema.default_language,
                          query_dictionaries(schema, r.query_by));
}

// Takes the hidden documents out of the filter set, before matching, so they are missing from
// found and from the facets and not just from the page. An id this segment does not hold is passed
// over.
void remove_hidden_hits(const SearchRequest& request, const index::IndexSegment& segment,
                        Roaring& set) {
  for (std::string_view id : request_hidden_ids(request)) {
    if (const auto doc = segment.find_document(id)) set.remove(*doc);
  }
}

// Starts from the stored bitmap only when its size agrees with the document count, else from a
// freshly built one. The result is a copy, so callers may change it.
Roaring live_documents(const index::IndexSegment& segment, const Roaring* deleted) {
  Roaring all = segment.all_docs;
  if (all.cardinality() != segment.doc_count()) all = index::all_docs_bitmap(segment.doc_count());
  if (deleted != nullptr) all -= *deleted;
  return all;
}

// Each hit carries the values its decay, geo and JOIN clauses ordered by: the merge of
// segments cannot read them from the document.
void attach_merge_sort_keys(std::span<const SortSpec> specs, const JoinContext* join,
                            const index::IndexSegment& segment, bool grouped,
                            std::span<SearchHit* const> hits) {
  // A JOIN clause counts only when the join context can give its values; otherwise its slot stays
  // NaN. With no decay, geo or usable JOIN clause the function leaves early and the hits' lists
  // stay empty.
  const bool joins = join != nullptr && join->sort_value;
  const bool needed = std::ranges::any_of(specs, [&](const SortSpec& s) {
    return s.as<SortSpec::Decay>() != nullptr || s.as<SortSpec::Geo>() != nullptr ||
           (joins && s.as<SortSpec::Join>() != nullptr);
  });
  if (!needed || hits.empty()) return;
  const SortSource source = SortSource::of(segment);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Grouping orders with compare_hits, whose geo key is geo_sort_distance.
  const bool lone_ascending_geo = !grouped && specs.size() == 1 && specs[0].order == SortOrder::Asc;
  for (SearchHit* h : hits) {
    // One slot per sort clause, in clause order, so the merge can read a value by its clause's
    // position: a text-match clause followed by a geo clause gives {NaN, distance}.
    h->merge_sort_keys.assign(specs.size(), nan);
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (const auto* clause = specs[i].as<SortSpec::Join>(); clause != nullptr && joins) {
        h->merge_sort_keys[i] = join->sort_value(*clause, segment, h->doc);
      } else if (const auto* decay = specs[i].as<SortSpec::Decay>()) {
        const index::SortIndex* si = source.sort_index(decay->expr.field_id);
        // The sort index's column is used when the segment has one for the field, else the value
        // is read from the document columns.
        h->merge_sort_keys[i] = si != nullptr
                                    ? decay_sort_value(decay->expr, h->doc, si->column)
                                    : decay_sort_value(decay->expr, h->doc, source.columns);
      } else if (const auto* geo = specs[i].as<SortSpec::Geo>()) {
        const index::GeoIndex* gi = source.geo_index(geo->field_id);
        if (gi == nullptr) {
          // No document of the segment holds a point: each lies at (0, 0).
          h->merge_sort_keys[i] = lone_ascending_geo
                                      ? geo_walk_distance(0.0, 0.0, geo->lat, geo->lng)
                                      : geo_sort_distance(0.0, 0.0, geo->lat, geo->lng);
        } else {
          const std::uint32_t d = h->doc;
          if (lone_ascending_geo) {
            // The walk meets a document at its nearest point, by plain squared degrees.
            const auto [lat, lng] =
                geo_walk_point(*gi, segment.docs.column(geo->field_id), d, geo->lat, geo->lng);
            h->merge_sort_keys[i] = geo_walk_distance(lat, lng, geo->lat, geo->lng);
          } else {
            const auto& lats = gi->lats();
            const auto& lngs = gi->lngs();
            // A document past the end of the coordinate lists counts as lying at (0, 0), the same
            // place it has in a segment without a geo index.
            const double lat = d < lats.size() ? lats[d] : 0.0;
            const double lng = d < lngs.size() ? lngs[d] : 0.0;
            h->merge_sort_keys[i] = geo_sort_distance(lat, lng, geo->lat, geo->lng);
          }
        }
      }
    }
  }
}

// The page of a search with pins: `ranked` holds the ranked documents from the first, at least
// page x per_page + pins of them (or all). Hits are built for the shown documents only.
std::vector<SearchHit> pinned_page_of_hits(std::vector<ScoredDoc> ranked,
                                           std::span<const PinnedHit> pins,
                                           const PinContext& pin_ctx, const SearchRequest& request,
                                           const HitContext& ctx) {
  // Resolves every pin first, since a pin that names no usable document must not take a place.
  // `order` then holds indexes into `pins` of those that are placed, and `positions` and `placed`
  // are built along it.
  std::vector<std::optional<SearchHit>> resolved;
  resolved.reserve(pins.size());
  for (const PinnedHit& p : pins) resolved.push_back(resolve_pinned_hit(p.id, pin_ctx));
  const std::vector<std::size_t> order = placement_order(pins, resolved);
  std::vector<std::uint64_t> positions;
  positions.reserve(order.size());
  Roaring placed;
  for (const std::size_t i : order) {
    positions.push_back(pins[i].position);
    placed.add(resolved[i]->doc);
  }
  // A pinned document leaves its ranked place so that it is not shown twice. This has to happen
  // before the window is computed, which works with the number of ranked documents left.
  std::erase_if(ranked, [&](const ScoredDoc& d) { return placed.contains(d.doc); });
  const PinnedWindow w = pinned_window(
      positions, ranked.size(), page_offset(request.page, request.per_page), request.per_page);
  // The start is clamped to the list's size, and the length below to what remains, so a page past
  // the end gives an empty span instead of one out of range.
  const std::size_t from =
      static_cast<std::size_t>(std::min<std::uint64_t>(w.ranked_before, ranked.size()));
  const std::size_t shown =
      static_cast<std::size_t>(std::ranges::count(w.slots, PinnedWindow::kRanked));
  std::vector<SearchHit> built = build_hits(
      std::span<const ScoredDoc>(ranked).subspan(from, std::min(shown, ranked.size() - from)), ctx);
  std::vector<SearchHit> out;
  out.reserve(w.slots.size());
  std::size_t next = 0;
  // A slot is either kRanked, which takes the next built hit, or an index into `order`, which
  // leads to the pin: with order {2, 0}, slot 0 shows pin 2. A ranked slot with no built hit left
  // is passed over, so the page may come out shorter.
  for (const std::size_t slot : w.slots) {
    if (slot != PinnedWindow::kRanked) {
      out.push_back(std::move(*resolved[order[slot]]));
    } else if (next < built.size()) {
      out.push_back(std::move(built[next++]));
    }
  }
  return out;
}

}  // namespace

// Turns the query_by entries into fields with their inverted indexes and weights, keeping the
// order of the entries. With validate_field_names on, an unknown or unsearchable field is an
// error; with it off, the field is skipped. The returned pointers lead into `segment`, which must
// outlive them.
Result<std::vector<QueryField>> resolve_query_fields(const SearchRequest& request,
                                                     const schema::Schema& schema,
                                                     const index::IndexSegment& segment) {
  const bool validate = request.validate_field_names.value_or(true);
  std::vector<std::string> entries;
  // Only a lone "*" expands; beside other entries it is looked up as a field name.
  if (request.query_by.size() == 1 && request.query_by[0] == "*") {
    for (const schema::FieldDef& f : schema.fields) {
      if (is_searchable(f.type) && f.index) entries.push_back(f.name);
    }
  } else {
    entries = request.query_by;
  }
  std::vector<float> weights;
  if (request.query_by_weights) {
    for (std::string_view piece : split_trimmed(*request.query_by_weights)) {
      if (const auto w = parse_f32(piece)) weights.push_back(*w);
    }
  }
  std::vector<QueryField> fields;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view name = entries[i];
    float weight = 1.0f;
    // The last colon splits off a weight only when a number follows: "title:2.5" is the field
    // "title" with weight 2.5, while a name with other text behind its colon is kept whole.
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      if (const auto w = parse_f32(name.substr(colon + 1))) {
        weight = *w;
        name = name.substr(0, colon);
      }
    }
    // The entry's own weight wins over query_by_weights, except that an own weight of 1 reads the
    // same as none. The list is indexed by the entry's place in query_by, so a field skipped
    // earlier does not shift the weights of those after it.
    if (weight == 1.0f && i < weights.size()) weight = weights[i];
    const auto id = schema.field_id(name);
    if (!id) {
      if (validate)
        return std::unexpected(
            bad_request("Field `" + std::string(name) + "` not found in schema."));
      continue;
    }
    if (!is_searchable(schema.fields[*id].type)) {
      if (validate) {
        return std::unexpected(
            bad_request("Field `" + std::string(name) + "` is not a searchable string field."));
      }
      continue;
    }
    // A field named twice is searched once, with its first weight.
    if (std::ranges::any_of(fields, [&](const QueryField& f) { return f.field_id == *id; })) {
      continue;
    }
    const auto it = segment.inverted.find(*id);
    // A field the schema knows but this segment has no inverted index for is not an error, even
    // with validation on: it has nothing to match here.
    if (it == segment.inverted.end()) continue;
    fields.push_back({*id, &it->second, weight, i});
  }
  if (!validate && !entries.empty() && fields.empty()) {
    return std::unexpected(bad_request("None of the `query_by` fields exist in the schema."));
  }
  return fields;
}

// Deleted documents are not taken out here, as this function does not know them; the search
// subtracts them from the result.
Roaring evaluate_request_filter(const filter::FilterNode& node, const index::IndexSegment& segment,
                                const JoinContext* join) {
  filter::SegmentFilterView view = filter::SegmentFilterView::of(segment);
  // Declared outside the branch because the view keeps only its address: it must live until the
  // evaluation below is done.
  filter::JoinLeafEvaluator leaf;
  if (join != nullptr && join->evaluate_join && filter::filter_has_join(node)) {
    leaf = [join, &segment](const filter::FilterNode::Join& j) {
      return join->evaluate_join(j, segment);
    };
    view.join = &leaf;
  }
  return filter::evaluate_filter_on_segment(node, view);
}

// Runs the phases in order: parse, filter, text, vector, facets, hits. Each phase narrows or
// scores `candidates`, and the later ones read what it left. Within a bundle the same function
// serves several passes: a counting pass or the first vector pass writes its numbers into the
// exchange and returns an empty SearchResponse early, and only the pass that runs to the end
// builds an answer.
Result<SearchResponse> search_segment(const index::IndexSegment& segment,
                                      const schema::Schema& schema, const SearchRequest& request,
                                      const synonyms::SynonymRegistry* synonym_registry,
                                      const StopwordLookup* stopword_lookup,
                                      const JoinContext* join, const BundleStats* bundle,
                                      const Roaring* deleted) {
  // 1. Start, document and live counts.
  const Clock::time_point start = Clock::now();
  const std::uint32_t doc_count = segment.doc_count();
  // An empty set is treated as none, so the later steps skip their subtractions.
  if (deleted != nullptr && deleted->isEmpty()) deleted = nullptr;
  // rank counts the members up to and including its argument, so numbers beyond the segment are
  // left out: with 10 documents and {2, 5, 12} deleted it gives 2, and 8 are live. For a segment
  // without documents the argument stays 0 instead of wrapping, and the next line makes the live
  // count 0.
  const std::uint64_t deleted_count =
      deleted == nullptr ? 0 : deleted->rank(doc_count == 0 ? 0 : doc_count - 1);
  const std::uint64_t live_count = doc_count > deleted_count ? doc_count - deleted_count : 0;
  Timing timing;
  // JOIN sort values of this segment's documents.
  JoinSortKeys segment_join_keys;
  // Binds this segment to the join's callback. Without a callback join_keys stays null.
  if (join != nullptr && join->sort_keys) {
    segment_join_keys = [join, &segment](const SortSpec::Join& clause, const Roaring& candidates,
                                         std::uint32_t m) {
      return join->sort_keys(clause, segment, candidates, m);
    };
  }
  const JoinSortKeys* join_keys = segment_join_keys ? &segment_join_keys : nullptr;
  // The query deadline, checked after each step that can run long (and inside the loops of
  // the text phase): a search past it stops there.
  if (query_deadline_passed(request)) return std::unexpected(query_timed_out());

  // 2. Text match type.
  auto match_type = parse_text_match_type(request.text_match_type);
  if (!match_type) return std::unexpected(match_type.error());

  // 3. Group fields.
  std::vector<std::uint16_t> group_fields;
  if (request.group_by) {
    auto parsed = parse_group_by(*request.group_by, schema);
    if (!parsed) return std::unexpected(parsed.error());
    group_fields = std::move(*parsed);
  }
  const bool grouped = !group_fields.empty();

  // 4. Filter, sort and facet texts, parsed before the document count is looked at: a segment
  // without documents refuses what a full one refuses.
  const bool text_query = !request.q.empty() && request.q != "*";
  Clock::time_point phase = Clock::now();
  std::optional<filter::FilterNode> filter_node;
  if (request_has_filter(request)) {
    auto parsed = parse_request_filter(request, schema);
    if (!parsed) return std::unexpected(parsed.error());
    filter_node = std::move(*parsed);
  }
  std::vector<SortSpec> sort_specs;
  if (request.sort_by) {
    auto parsed = parse_sort_by(*request.sort_by, schema);
    if (!parsed) return std::unexpected(parsed.error());
    sort_specs = std::move(*parsed);
  }
  if (auto st = check_vector_distance_clause(sort_specs, request.vector_query.has_value()); !st) {
    return std::unexpected(st.error());
  }
  FacetBy facet_by;
  if (request.facet_by) {
    auto parsed = parse_facet_by(*request.facet_by, schema);
    if (!parsed) return std::unexpected(parsed.error());
    facet_by = std::move(*parsed);
  }

  // 5. A segment without documents.
  if (doc_count == 0) {
    return empty_response(grouped, live_count, request.page, request.per_page, start);
  }

  // Token dropping decided over a bundle: the Count pass only matches the query words.
  DropTokensExchange* drops = bundle != nullptr ? bundle->drop_tokens : nullptr;
  // The Count pass runs the text phase alone. Filters are left out of it, since its numbers
  // describe how many live documents the words match.
  const bool counting = drops != nullptr && drops->phase == DropTokensExchange::Phase::Count;
  if (counting && !text_query) return SearchResponse{};

  // 6. Filter set.
  const filter::SegmentFilterView view = filter::SegmentFilterView::of(segment);
  std::optional<Roaring> filter_set;
  std::optional<filter::DeferredFilter> deferred;
  if (filter_node && !counting) {
    // A filter can wait only in a text query, where the words give a smaller set to run it over.
    // filter_set then stays empty and run_deferred applies the filter to the candidates.
    if (text_query && filter::should_defer_filter(*filter_node, view, true)) {
      deferred.emplace(*filter_node, view);
    } else {
      filter_set = evaluate_request_filter(*filter_node, segment, join);
      if (deleted != nullptr) *filter_set -= *deleted;
    }
  }
  if (request_hides(request) && !counting) {
    // Hiding needs a set to take documents from, so without an evaluated filter it starts from all
    // live ones. A deferred filter is not lost by this: it still runs on the candidates later.
    if (!filter_set) filter_set = live_documents(segment, deleted);
    remove_hidden_hits(request, segment, *filter_set);
  }
  timing.filter_ms = ms_since(phase);
  // Left empty when no set was built, so the log does not show a count for a filter that has not
  // run yet.
  if (filter_set) timing.candidates_after_filter = filter_set->cardinality();
  if (query_deadline_passed(request)) return std::unexpected(query_timed_out());

  // 7. Query fields.
  auto resolved = resolve_query_fields(request, schema, segment);
  if (!resolved) return std::unexpected(resolved.error());
  const std::vector<QueryField>& fields = *resolved;

  // The vector query.
  std::optional<VectorSearchSpec> vector_spec;
  if (request.vector_query) {
    auto parsed = parse_vector_query(*request.vector_query, schema);
    if (!parsed) return std::unexpected(parsed.error());
    vector_spec = std::move(*parsed);
  }

  // 8. Stop words and synonym sets.
  std::optional<std::vector<std::string>> stopwords;
  // A set the registry does not hold gives nullopt, the same as naming none. The difference
  // between no set and a found set decides what a query without words returns below.
  if (request.stopwords && stopword_lookup != nullptr && *stopword_lookup) {
    stopwords = (*stopword_lookup)(*request.stopwords);
  }
  const SynonymExpansion synonym_expansion =
      text_query ? synonym_expansion_of(request, schema, synonym_registry) : SynonymExpansion{};

  // Pins are positions over the whole result: the ranked entries reach one further per pin,
  // since pinned documents leave their ranked places.
  const std::vector<PinnedHit> pins = request_pins(request);
  std::uint64_t reach = window_end(request.page, request.per_page);
  // Saturates instead of wrapping, since the page values come from the request. For page 2 with 10
  // per page and 3 pins, the ranked list has to reach entry 23.
  reach = pins.size() > UINT64_MAX - reach ? UINT64_MAX : reach + pins.size();

  // 10. Plain relevance: a text query ranked by score alone.
  const bool plain_relevance = text_query && sort_specs.empty() && !grouped && !vector_spec;
  const bool has_text_match_clause = std::ranges::any_of(
      sort_specs, [](const SortSpec& s) { return s.as<SortSpec::TextMatch>() != nullptr; });

  // 10. Text phase.
  if (auto held = hold_search_for_tests(request); !held) return std::unexpected(held.error());
  phase = Clock::now();
  Roaring candidates;
  std::vector<QueryTerm> query_terms;
  std::optional<std::vector<ScoredDoc>> ranked;  // the plain relevance best-list
  std::vector<float> score_buffer;
  bool scored = false;
  bool cutoff = false;
  double deferred_ms = 0;
  // Must be called after `candidates` is set, as it replaces them with those that pass the filter.
  // Without a deferred filter it does nothing. Its time is reported on its own but is also part of
  // text_ms.
  const auto run_deferred = [&] {
    if (!deferred) return;
    const Clock::time_point t = Clock::now();
    candidates = deferred->filter(candidates);
    deferred_ms = ms_since(t);
  };

  if (text_query) {
    query_terms = analyse_query(
        request.q, schema, request.query_by,
        stopwords ? std::span<const std::string>(*stopwords) : std::span<const std::string>{});
    if (query_terms.empty()) {
      if (counting) return SearchResponse{};
      // Without a stop-word set the query held no words to begin with and matches nothing. With
      // one, the query goes on as if it asked for every document the filter allows.
      if (!stopwords) {
        return empty_response(grouped, live_count, request.page, request.per_page, start);
      }
      candidates = filter_set ? *filter_set : live_documents(segment, deleted);
      run_deferred();
    } else {
      const ExpansionSettings settings =
          ExpansionSettings::from_request(request, schema.default_language);
      std::optional<TermMatches> own;
      // Matches kept for this segment by the Count pass are used again, so the costly word
      // matching is not repeated. Outside a bundle, or in the Count pass itself, they are made
      // here.
      const std::optional<TermMatches>* kept =
          drops != nullptr && drops->current < drops->matches.size()
              ? &drops->matches[drops->current]
              : nullptr;
      if (kept == nullptr || !*kept) {
        own = match_query_terms(query_terms, fields, segment, settings, synonym_expansion);
        if (query_deadline_passed(request)) return std::unexpected(query_timed_out());
      }
      const TermMatches& matches = own ? *own : **kept;
      const std::size_t n = matches.term_sets.size();
      if (counting) {
        // A single word leaves nothing to drop, so such a query reports no windows.
        if (n >= 2) {
          // Windows can be added up across segments only when all have the same number of term
          // sets. One that differs clears `agree`, and each segment then drops words by its own
          // counts.
          if (drops->term_sets && *drops->term_sets != n) drops->agree = false;
          drops->term_sets = n;
          const std::vector<TermWindow> windows = drop_token_windows(n, settings);
          if (drops->counts.size() < windows.size()) drops->counts.resize(windows.size());
          // Live documents of each window; once all the words reach the threshold the
          // bundle does too, and the other windows are not needed.
          for (std::size_t w = 0; w < windows.size(); ++w) {
            const Roaring docs = window_documents(matches.term_sets, windows[w]);
            std::uint64_t live = docs.cardinality();
            if (deleted != nullptr) live -= docs.and_cardinality(*deleted);
            // Adds to what earlier segments left: live counts {1, 4} and {2, 5} for two windows
            // make {3, 9} for the bundle.
            drops->counts[w] += live;
            if (w == 0 && live >= settings.drop_tokens_threshold) break;
          }
        }
        // Comes last in this branch because `matches` refers into `own`, which is emptied of its
        // contents here.
        drops->matches[drops->current] = std::move(own);
        return SearchResponse{};
      }
      // The bundle's choice holds only for the number of term sets it was made with; in any other
      // case this segment decides alone.
      const bool bundle_window =
          drops != nullptr && drops->chosen && drops->agree && drops->term_sets == n;
      candidates = bundle_window ? window_documents(matches.term_sets,
                                                    drop_token_windows(n, settings)[*drops->chosen])
                                 : drop_tokens(matches.term_sets, settings);
      // The cheap set operations go first, so the deferred filter has to look at as few documents
      // as possible.
      if (deleted != nullptr) candidates -= *deleted;
      if (filter_set) candidates &= *filter_set;
      run_deferred();

      // Text scoring.
      const std::vector<float> idf = bundle != nullptr
                                         ? bundle_term_idf(fields, matches.expanded_terms, *bundle)
                                         : std::vector<float>{};
      // The cut-off counts from the start of the search, not of this phase. It is capped at 2^40
      // ms, about 1.1e18 nanoseconds, so that adding it to a nanosecond clock stays below the
      // 64-bit limit of about 9.2e18.
      Deadline deadline =
          request.search_cutoff_ms
              ? Deadline(start + std::chrono::milliseconds(std::min<std::uint64_t>(
                                     *request.search_cutoff_ms, 1ULL << 40)))
              : Deadline();
      const std::vector<TermScoreEntry> entries = build_term_score_entries(
          matches.expanded_terms, fields, bundle != nullptr ? &idf : nullptr);
      const std::uint64_t count = candidates.cardinality();
      // Scoring more candidates than the cap stops at the query deadline too (the search then
      // fails below); fewer are scored in bounded time, on the paths without a deadline.
      if (request.query_deadline && count > kCandidateCap &&
          (!deadline || *request.query_deadline < *deadline)) {
        deadline = request.query_deadline;
      }
      const bool exhaustive = request.exhaustive_search.value_or(false);
      const bool prefix = request.prefix.value_or(true);
      if (plain_relevance) {
        const std::uint64_t k = reach;
        // Sized by the smaller of the two numbers, so a huge per_page reserves no more than there
        // are candidates.
        TopK top(static_cast<std::size_t>(std::min<std::uint64_t>(k, count)));
        // Turning on exhaustive_search or turning off prefix lifts the cap. At exactly
        // kCandidateCap candidates the capped run still scores all of them, which is why the
        // cutoff flag below uses > and not >=.
        const bool capped = count >= kCandidateCap && !exhaustive && prefix;
        const bool deadline_hit =
            score_candidates_into_top_k(candidates, capped ? kCandidateCap : count, entries,
                                        fields.size(), *match_type, top, deadline);
        ranked = top.take_sorted();
        cutoff = (count > kCandidateCap && !exhaustive && prefix) || deadline_hit;
        scored = true;
      } else if (grouped || request.vector_query || has_text_match_clause) {
        // Holds one score per document number of the segment, hence the size. Text queries that
        // neither group, use vectors nor sort by text match skip scoring altogether and keep
        // `scored` false.
        score_buffer = take_score_buffer(doc_count);
        const std::vector<std::uint32_t> docs = collect_candidates(candidates);
        cutoff = score_chunks_into_buffer(docs, entries, fields.size(), *match_type, score_buffer,
                                          deadline);
        scored = true;
      }
    }
  } else {
    candidates = filter_set ? *filter_set : live_documents(segment, deleted);
  }
  timing.text_ms = ms_since(phase);
  // The borrowed buffer is handed back before the error leaves; the time-out checks after the
  // vector and facet phases do the same.
  if (query_deadline_passed(request)) {
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
    return std::unexpected(query_timed_out());
  }
  timing.text_matches = candidates.cardinality();
  if (text_query) timing.scored_count = timing.text_matches;

  // 12. Vector phase.
  phase = Clock::now();
  VectorDistanceMap vector_distances;
  FusionScoreMap fusion_scores;
  // A vector query over several segments runs twice: the first pass hands in each segment's
  // lists, the second answers from the bundle's k best (fused with the text for a hybrid).
  HybridExchange* exchange = bundle != nullptr ? bundle->hybrid : nullptr;
  const bool second_pass = exchange != nullptr && exchange->phase == HybridExchange::Phase::Apply;
  if (vector_spec && second_pass && text_query) {
    // The buffer can still be empty here, for example when stop words removed every word of the
    // query and nothing was scored.
    if (score_buffer.empty()) score_buffer = take_score_buffer(doc_count);
    apply_fused_ranking(exchange->inputs[exchange->current].vec, exchange->fused[exchange->current],
                        candidates, score_buffer, vector_distances, fusion_scores);
    scored = true;
  } else if (vector_spec) {
    // The second pass of a pure vector query reads the list handed back through the exchange
    // instead of searching again. A real search gets the deferred filter as well, because
    // filter_set does not contain it.
    auto vector_hits =
        second_pass ? Result<std::vector<VectorHit>>(exchange->inputs[exchange->current].vec)
                    : search_vectors(*vector_spec, segment, filter_set ? &*filter_set : nullptr,
                                     deferred ? &*deferred : nullptr, deleted);
    if (!vector_hits) {
      if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
      return std::unexpected(vector_hits.error());
    }
    if (exchange != nullptr && !second_pass) {
      // First pass: hand in this segment's lists; the answer is built in the second pass.
      SegmentHybridInputs& in = exchange->inputs[exchange->current];
      // The text scores are read out before the buffer is handed back on the way out.
      in.text = text_scores_of(candidates, score_buffer);
      in.vec = std::move(*vector_hits);
      if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
      return SearchResponse{};
    }
    if (score_buffer.empty()) score_buffer = take_score_buffer(doc_count);
    apply_vector_ranking(*vector_hits, vector_field_distance(schema, vector_spec->field_id),
                         vector_spec->alpha, text_query, candidates, score_buffer, vector_distances,
                         fusion_scores);
    scored = true;
  }
  timing.vector_ms = ms_since(phase);
  if (query_deadline_passed(request)) {
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
    return std::unexpected(query_timed_out());
  }
  timing.query_type =
      vector_spec ? (text_query ? "hybrid" : "vector") : (text_query ? "text" : "filter_only");

  // 12. found.
  const std::uint64_t found = found_count(candidates.cardinality(), request.limit_hits);

  // 13. Facets and the highlight set-up. Sampling over a bundle: the Count pass only counts.
  FacetSampleExchange* sampling = bundle != nullptr ? bundle->facet_sample : nullptr;
  // Placed after the vector phase because only now is the candidate set final, and its size is
  // what sampling over the bundle needs.
  if (sampling != nullptr && sampling->phase == FacetSampleExchange::Phase::Count) {
    if (sampling->current < sampling->counts.size()) {
      sampling->counts[sampling->current] = candidates.cardinality();
    }
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
    return SearchResponse{};
  }
  phase = Clock::now();
  std::vector<index::FacetCounts> facet_counts;
  facet_counts = compute_search_facets(
      request, facet_by.fields, candidates, segment, schema,
      sampling != nullptr ? std::optional(sampling->place_of(sampling->current)) : std::nullopt);
  if (!facet_by.references.empty() && join != nullptr && join->facets) {
    // One pair at a time: each reads the referenced collection, and the deadline is checked
    // between them.
    for (const ReferenceFacet& pair : facet_by.references) {
      // Leaving the loop is enough: the deadline check at the end of this phase turns the partial
      // facets into a time-out error.
      if (deadline_passed_in(SearchPhase::Facets, request.query_deadline)) break;
      for (index::FacetCounts& fc : join->facets(std::span(&pair, 1), candidates, segment,
                                                 segment_max_facet_values(request))) {
        facet_counts.push_back(std::move(fc));
      }
    }
  }
  // Reference facets were appended behind the plain ones; this puts them all back in the order
  // facet_by names them.
  order_facets_as_named(facet_counts, facet_by);
  std::vector<std::uint16_t> query_field_ids;
  for (const QueryField& f : fields) query_field_ids.push_back(f.field_id);
  const std::vector<std::uint16_t> highlight_fields =
      highlight_field_ids(request.highlight_fields, schema, query_field_ids);
  const HighlightOptions highlight_options = make_highlight_options(
      request.highlight_affix_num_tokens, request.highlight_start_tag, request.highlight_end_tag,
      request.snippet_threshold, request.highlight_full_fields);
  timing.facet_ms = ms_since(phase);
  if (query_deadline_passed(request)) {
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
    return std::unexpected(query_timed_out());
  }

  // 14. Hits.
  phase = Clock::now();
  QueryTermSet term_set;
  std::vector<std::string> term_list;
  for (const QueryTerm& t : query_terms) {
    term_set.insert(t.term);
    term_list.push_back(t.term);
  }
  // Without a text query no fields are handed in, so no word statistics are gathered from the
  // indexes.
  const TermStatistics stats = build_term_statistics(
      term_list, text_query ? std::span<const QueryField>(fields) : std::span<const QueryField>{});
  // The context holds addresses of locals of this function, among them term_set, stats and
  // highlighted, so it must not be kept beyond this call.
  HitContext ctx;
  ctx.segment = &segment;
  ctx.schema = &schema;
  ctx.query_terms = &term_set;
  ctx.highlight_fields = highlight_fields;
  ctx.highlight_options = &highlight_options;
  ctx.text_query = text_query;
  ctx.term_statistics = &stats;
  ctx.sort_specs = sort_specs;
  // The same condition as lone_ascending_geo in attach_merge_sort_keys: the hit shows the distance
  // to the point that ordered it, which matters for a document with several points.
  ctx.nearest_geo_point = !grouped && sort_specs.size() == 1 &&
                          sort_specs[0].as<SortSpec::Geo>() != nullptr &&
                          sort_specs[0].order == SortOrder::Asc;
  ctx.vector_distances = vector_spec ? &vector_distances : nullptr;
  ctx.fusion_scores = fusion_scores.empty() ? nullptr : &fusion_scores;
  ctx.deadline = request.query_deadline;
  ctx.budget = request.answer_budget;
  HighlightTally highlighted;
  ctx.highlighted = &highlighted;
  SearchResponse response;
  // A scoped key's filter bounds pinned documents too, whatever filter_curated_hits says.
  std::optional<Roaring> scope_set;
  if (!pins.empty() && !request.added_filters.empty()) {
    auto scope = parse_scope_filter(request, schema);
    if (!scope) return std::unexpected(scope.error());
    if (*scope) scope_set = evaluate_request_filter(**scope, segment, join);
  }
  PinContext pin_ctx{&segment, &schema, filter_set ? &*filter_set : nullptr, deleted,
                     request.filter_curated_hits};
  pin_ctx.scope_set = scope_set ? &*scope_set : nullptr;
  if (grouped) {
    GroupingInput grouping_input;
    grouping_input.candidates = &candidates;
    grouping_input.scores = score_buffer;
    grouping_input.scored = scored;
    grouping_input.specs = sort_specs;
    grouping_input.vector_distances = vector_spec ? &vector_distances : nullptr;
    grouping_input.join = join_keys;
    const GroupSettings settings{group_fields, request.group_limit.value_or(3),
                                 request.group_missing_values.value_or(true)};
    GroupingResult grouping = group_hits(grouping_input, segment, schema, settings);
    // Groups are compared by the JSON text of their keys. They are removed before anything is
    // counted, so found and hits_before_page cover only the groups that were asked for.
    if (!request.only_group_keys.empty()) {
      std::erase_if(grouping.groups, [&](const FinishedGroup& g) {
        return std::ranges::find(request.only_group_keys, boost::json::serialize(g.key)) ==
               request.only_group_keys.end();
      });
    }
    // For a grouped search found is the number of groups, and found_docs carries the number of
    // documents.
    response.found = grouping.groups.size();
    response.found_docs = grouping.found_docs;
    response.hits_before_page = hits_before_page(grouping.groups, request.per_page, request.page);
    // The keys are copied out before the groups are moved into the page below.
    if (request.report_group_keys) {
      response.group_keys.reserve(grouping.groups.size());
      for (const FinishedGroup& g : grouping.groups) {
        response.group_keys.emplace_back(boost::json::serialize(g.key), g.found);
      }
    }
    if (pins.empty()) {
      auto page_of_groups = page_groups(std::move(grouping.groups), request.per_page, request.page);
      response.grouped_hits = build_grouped_hits(page_of_groups, ctx);
    } else {
      std::vector<std::optional<ResolvedPinnedGroup>> resolved;
      resolved.reserve(pins.size());
      for (const PinnedHit& p : pins) {
        // Uses the same missing-values setting as the grouping itself, so a pinned document joins
        // the group it would have been sorted into.
        resolved.push_back(
            resolve_pinned_group(p.id, pin_ctx, group_fields, settings.missing_values));
      }
      PinnedFinishedPage paged =
          page_with_pinned_groups(std::move(grouping.groups), pinned_groups(pins, resolved),
                                  request.page, request.per_page);
      response.hits_before_page = paged.hits_before;
      response.grouped_hits = build_grouped_hits(paged.groups, ctx);
      // `bare` runs parallel to the page's groups: entry i is a finished hit that belongs in group
      // i and is added after that group's own hits are built.
      for (std::size_t i = 0; i < paged.bare.size(); ++i) {
        if (paged.bare[i]) response.grouped_hits[i].hits.push_back(std::move(*paged.bare[i]));
      }
    }
    timing.returned = response.grouped_hits.size();
    // The pointers are collected only once every group has all its hits; a later push_back could
    // move the hits and leave the pointers dangling.
    std::vector<SearchHit*> hits;
    for (GroupedHit& g : response.grouped_hits) {
      for (SearchHit& h : g.hits) hits.push_back(&h);
    }
    attach_merge_sort_keys(sort_specs, join, segment, true, hits);
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
  } else {
    // With pins: the ranked entries from the first, the page is cut once they are placed.
    const std::uint64_t first_page = pins.empty() ? request.page : 1;
    const std::uint64_t page_size = pins.empty() ? request.per_page : reach;
    std::vector<ScoredDoc> page;
    // The best-list exists only when plain relevance was scored. Every other order goes through
    // select_top_hits, and so does a query whose words were all stop words.
    if (ranked) {
      page = page_window(*ranked, first_page, page_size);
    } else {
      TopHitsRequest top;
      top.candidates = &candidates;
      top.specs = sort_specs;
      top.vector_distances = vector_spec ? &vector_distances : nullptr;
      top.scores = score_buffer;
      top.scored = scored;
      top.page = first_page;
      top.per_page = page_size;
      top.source = SortSource::of(segment);
      top.join = join_keys;
      page = select_top_hits(top);
    }
    // The selection above reads the scores through a view of the buffer, so it can be handed back
    // only now that the page is chosen.
    if (!score_buffer.empty()) return_score_buffer(std::move(score_buffer));
    response.hits = pins.empty()
                        ? build_hits(page, ctx)
                        : pinned_page_of_hits(std::move(page), pins, pin_ctx, request, ctx);
    std::vector<SearchHit*> hits;
    for (SearchHit& h : response.hits) hits.push_back(&h);
    attach_merge_sort_keys(sort_specs, join, segment, false, hits);
    timing.returned = response.hits.size();
  }
  timing.sort_ms = ms_since(phase);
  timing.total_ms = ms_since(start);
  // A search that ran out of time while building hits fails even though its page is ready, and
  // then writes no timing event.
  if (query_deadline_passed(request)) return std::unexpected(query_timed_out());

  // 15. Timing event.
  timing.found = found;
  log_timing(timing);

  // 16. Response.
  response.kind = grouped ? SearchResponse::Kind::Grouped : SearchResponse::Kind::Ungrouped;
  response.facet_counts = std::move(facet_counts);
  // A grouped search has already set found to its number of groups, which must not be overwritten.
  if (!grouped) response.found = found;
  response.out_of = live_count;
  response.page = request.page;
  response.per_page = request.per_page;
  response.search_cutoff = cutoff;
  response.filter_ms = timing.filter_ms;
  response.text_ms = timing.text_ms;
  response.vector_ms = timing.vector_ms;
  response.facet_ms = timing.facet_ms;
  response.sort_ms = timing.sort_ms;
  response.deferred_filter_ms = deferred_ms;
  fill_search_time(response, start);
  return response;
}

}  // namespace halvex::search
