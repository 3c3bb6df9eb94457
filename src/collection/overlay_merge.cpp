// merge_overlay_into_response: shadowed hits out, matching overlay documents appended.
#include "collection/overlay_merge.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_set>

#include "collection/overlay_words.hpp"
#include "filter/document_match.hpp"
#include "search/grouping.hpp"
#include "search/hit_assembly.hpp"
#include "search/hit_compare.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/pinned_hits.hpp"
#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/sort_parser.hpp"
#include "search/vector_merge.hpp"

namespace halvex::collection {
namespace {

std::string_view hit_id(const search::SearchHit& hit) {
  if (const auto* obj = hit.document().if_object()) {
    if (auto it = obj->find("id"); it != obj->end() && it->value().is_string()) {
      const auto& s = it->value().get_string();
      return {s.data(), s.size()};
    }
  }
  return {};
}

// "title:2" names the field `title` when the text after the last ':' reads as a float.
std::string_view field_name_of(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return entry;
  const std::string_view weight = entry.substr(colon + 1);
  float f = 0;
  auto [end, ec] = std::from_chars(weight.data(), weight.data() + weight.size(), f);
  if (ec == std::errc() && end == weight.data() + weight.size() && !weight.empty()) {
    return entry.substr(0, colon);
  }
  return entry;
}

// Which overlay copies a pin may show: a scoped key's filter always bounds them; hidden ids
// and the request's filter too while curated hits are filtered.
class PinAdmission {
 public:
  // nullopt: the key's filter does not parse (the search refused it; nothing is pinned).
  static std::optional<PinAdmission> make(const search::SearchRequest& request,
                                          const schema::Schema& schema,
                                          const filter::FilterNode* filter,
                                          const filter::JoinDocumentMatcher* join) {
    PinAdmission out;
    out.request_ = &request;
    out.filter_ = filter;
    out.join_ = join;
    if (!request.added_filters.empty()) {
      auto parsed = search::parse_scope_filter(request, schema);
      if (!parsed) return std::nullopt;
      if (*parsed) out.scope_ = std::move(**parsed);
    }
    for (std::string_view id : search::request_hidden_ids(request)) out.hidden_.insert(id);
    return out;
  }

  bool admits(const schema::TypedDocument& d) const {
    if (scope_ && !filter::document_matches_filter(*scope_, d, join_)) return false;
    return !request_->filter_curated_hits ||
           (!hidden_.contains(d.id) &&
            (filter_ == nullptr || filter::document_matches_filter(*filter_, d, join_)));
  }

 private:
  const search::SearchRequest* request_ = nullptr;
  const filter::FilterNode* filter_ = nullptr;
  const filter::JoinDocumentMatcher* join_ = nullptr;
  std::optional<filter::FilterNode> scope_;
  std::unordered_set<std::string_view> hidden_;
};

// One overlay document a search matches: its position and word-count relevance.
struct OverlayMatch {
  std::size_t pos = 0;
  std::uint64_t score = 0;
};

// The overlay documents that pass the filter, are not hidden and, for a text query, hold a
// query word in a query field, in overlay order. Past the request's deadline the walk stops
// (the search fails after it).
std::vector<OverlayMatch> overlay_matches(const Overlay& overlay, const schema::Schema& schema,
                                          const search::SearchRequest& request,
                                          const filter::FilterNode* filter,
                                          const filter::JoinDocumentMatcher* join) {
  std::unordered_set<std::string_view> hidden;
  for (std::string_view id : search::request_hidden_ids(request)) hidden.insert(id);

  const bool match_words = !request.q.empty() && request.q != "*";
  // A word given again, in any case, accent or form with the same index term, is looked for,
  // and scores, once.
  OverlayWords words(schema, request);
  std::vector<std::uint16_t> fields;
  if (match_words) {
    if (request.query_by.size() == 1 && request.query_by[0] == "*") {
      for (const auto& f : schema.fields) {
        const auto c = f.type.code;
        if (f.index && (c == schema::FieldType::String || c == schema::FieldType::StringArray ||
                        c == schema::FieldType::StringStar)) {
          fields.push_back(f.field_id);
        }
      }
    } else {
      for (const auto& entry : request.query_by) {
        // A field named twice counts once.
        if (auto id = schema.field_id(field_name_of(entry));
            id && std::ranges::find(fields, *id) == fields.end()) {
          fields.push_back(*id);
        }
      }
    }
  }

  std::vector<OverlayMatch> out;
  // One clock read per 64 documents or words read.
  search::PhaseDeadline deadline(search::SearchPhase::Overlay, request.query_deadline, 64);
  overlay.for_each_doc([&](std::size_t i, const schema::TypedDocument& d) {
    if (deadline.passed()) return;
    if (filter && !filter::document_matches_filter(*filter, d, join)) return;
    if (!hidden.empty() && hidden.contains(d.id)) return;
    std::uint64_t score = 0;
    if (match_words) {
      bool matched = false;
      auto score_text = [&](std::string_view text, const schema::FieldDef& field) {
        if (deadline.passed()) return;
        const std::size_t held = words.count_in(text, field, d.language, deadline);
        score += held;
        if (held > 0) matched = true;
      };
      for (std::uint16_t f : fields) {
        const schema::FieldValue* v = d.value_of(f);
        if (v == nullptr) continue;
        const schema::FieldDef& field = schema.fields[f];
        if (const auto* s = std::get_if<std::string>(&v->v)) {
          score_text(*s, field);
        } else if (const auto* list = std::get_if<schema::OptStringList>(&v->v)) {
          for (const auto& e : *list) {
            if (e) score_text(*e, field);
          }
        }
      }
      if (!matched || deadline.passed()) return;
    }
    out.push_back({i, score});
  });
  return out;
}

// Builds overlay hits as one segment builds its hits for the same sort clauses, grouped or not:
// the values of decay, geo and JOIN clauses (merge_sort_keys) and the geo distances shown.
class OverlayHitMaker {
 public:
  OverlayHitMaker(const Overlay& overlay, const schema::Schema& schema,
                  const search::SearchRequest& request, std::span<const search::SortSpec> specs,
                  const DocumentJoinSort* join_sort, bool grouped)
      : overlay_(overlay), schema_(schema), specs_(specs), join_sort_(join_sort) {
    // Only the nearest-first walk of an ungrouped lone ascending clause meets a geopoint[]
    // document at its nearest point; every other order reads the field's first point.
    nearest_point_ = !grouped && specs_.size() == 1 && specs_[0].order == search::SortOrder::Asc;
    text_query_ = !request.q.empty() && request.q != "*";
    keyed_ = overlay_sort_keyed(specs_, join_sort_);
  }

  search::SearchHit operator()(const OverlayMatch& m) const {
    const schema::TypedDocument& d = *overlay_.doc_at(m.pos);
    search::SearchHit hit;
    hit.set_document(d.to_json(schema_));
    hit.text_match = m.score > UINT64_MAX / 1'000'000 ? UINT64_MAX : m.score * 1'000'000;
    hit.overlay_relevance = text_query_;
    if (keyed_) attach_overlay_sort_keys(hit, d, schema_, specs_, join_sort_, nearest_point_);
    return hit;
  }

 private:
  const Overlay& overlay_;
  const schema::Schema& schema_;
  std::span<const search::SortSpec> specs_;
  const DocumentJoinSort* join_sort_ = nullptr;
  bool text_query_ = false;
  bool keyed_ = false;
  bool nearest_point_ = false;
};

std::vector<search::SortSpec> request_sort_specs(const search::SearchRequest& request,
                                                 const schema::Schema& schema) {
  if (!request.sort_by) return {};
  auto parsed = search::parse_sort_by(*request.sort_by, schema);
  return parsed ? std::move(*parsed) : std::vector<search::SortSpec>{};
}

}  // namespace

std::uint64_t overlay_window_end(const search::SearchRequest& request, std::size_t pins) {
  std::uint64_t end = 0;
  if (__builtin_mul_overflow(std::max<std::uint64_t>(request.page, 1), request.per_page, &end) ||
      __builtin_add_overflow(end, pins, &end)) {
    end = UINT64_MAX;
  }
  return end;
}

void cut_page_over_overlay(search::SearchResponse& response, std::vector<search::SearchHit> ranked,
                           const Overlay& overlay, const schema::Schema& schema,
                           const search::SearchRequest& request, const filter::FilterNode* filter,
                           const filter::JoinDocumentMatcher* join,
                           std::vector<std::optional<search::SearchHit>> segment_pins) {
  const std::vector<search::PinnedHit> pins = search::request_pins(request);
  response.page = request.page;
  response.per_page = request.per_page;
  response.hits.clear();
  if (pins.empty()) {
    const std::uint64_t offset = search::page_offset(request.page, request.per_page);
    for (std::uint64_t i = offset; i < ranked.size() && i - offset < request.per_page; ++i) {
      response.hits.push_back(std::move(ranked[static_cast<std::size_t>(i)]));
    }
    return;
  }
  std::vector<std::optional<search::SearchHit>> resolved(pins.size());
  // Nothing is pinned past a key's filter that does not parse (the search refused it).
  if (const auto admission = PinAdmission::make(request, schema, filter, join)) {
    for (std::size_t p = 0; p < pins.size(); ++p) {
      const std::string_view id = pins[p].id;
      if (const schema::TypedDocument* d = overlay.get(id)) {
        if (!admission->admits(*d)) continue;
        search::SearchHit hit;
        hit.set_document(d->to_json(schema));
        resolved[p] = std::move(hit);
      } else if (!overlay.contains(id) && p < segment_pins.size()) {
        resolved[p] = std::move(segment_pins[p]);
      }
    }
  }
  response.hits = search::page_with_pinned_hits(std::move(ranked), pins, resolved, request.page,
                                                request.per_page);
}

namespace {

// What grouping the overlay reads from the request.
struct OverlayGrouping {
  std::vector<std::uint16_t> fields;
  std::uint64_t limit = 3;
  bool missing_values = true;
  std::vector<search::SortSpec> specs;
  // A vector query without text: the metric its hits' scores follow (MergeContext).
  std::optional<schema::VecDist> vector_scores;
  search::QueryDeadline deadline;  // the request's
};

std::optional<OverlayGrouping> overlay_grouping(const schema::Schema& schema,
                                                const search::SearchRequest& request) {
  if (!request.group_by) return std::nullopt;
  auto fields = search::parse_group_by(*request.group_by, schema);
  if (!fields || fields->empty()) return std::nullopt;
  OverlayGrouping g;
  g.fields = std::move(*fields);
  g.limit = request.group_limit.value_or(3);
  g.missing_values = request.group_missing_values.value_or(true);
  g.deadline = request.query_deadline;
  if (request.sort_by) {
    if (auto parsed = search::parse_sort_by(*request.sort_by, schema)) g.specs = std::move(*parsed);
  }
  return g;
}

// Groups `members` as one segment groups them. Without sort clauses the members come in the
// order one segment ranks them; groups go in order of first appearance, each cut to the limit.
// With sort clauses every member is ordered by them first (equal ones newest first unless
// `oldest_first`), so that groups go in the order of their best hits, as grouping orders them.
// `make_hit` builds a member's hit.
template <class Member, class MakeHit>
void fill_overlay_groups(search::OverlayGroups& out, const Overlay& overlay,
                         const schema::Schema& schema, const OverlayGrouping& grouping,
                         std::span<const Member> members, MakeHit make_hit, bool oldest_first) {
  search::SearchResponse& part = out.part;
  part.kind = search::SearchResponse::Kind::Grouped;
  part.out_of = overlay.doc_count();
  part.found_docs = members.size();
  struct Entry {
    const Member* member = nullptr;
    boost::json::array key;
    std::optional<search::SearchHit> hit;  // built when sort clauses order the members
  };
  std::vector<Entry> entries;
  entries.reserve(members.size());
  for (const Member& m : members) {
    auto key =
        search::group_key_values(*overlay.doc_at(m.pos), grouping.fields, grouping.missing_values);
    if (key) entries.push_back({&m, std::move(*key), std::nullopt});
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!grouping.specs.empty()) {
    // Past the deadline no more hits are built (the search fails after the merge).
    search::PhaseDeadline deadline(search::SearchPhase::Answer, grouping.deadline, 16);
    for (Entry& e : entries) {
      if (deadline.passed()) {
        entries.clear();
        order.clear();
        break;
      }
      e.hit = make_hit(*e.member);
    }
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      const std::size_t x = entries[a].member->pos, y = entries[b].member->pos;
      return x != y ? (oldest_first ? x < y : x > y) : a < b;
    });
    search::MergeContext ctx{grouping.specs, &schema};
    ctx.vector_scores = grouping.vector_scores;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
      return search::compare_merged_hits(*entries[a].hit, *entries[b].hit, ctx) < 0;
    });
  }
  absl::flat_hash_map<std::string, std::size_t> by_key;
  for (const std::size_t i : order) {
    Entry& e = entries[i];
    std::string text = boost::json::serialize(e.key);
    auto [it, fresh] = by_key.try_emplace(text, part.grouped_hits.size());
    if (fresh) {
      part.grouped_hits.push_back({std::move(e.key), 0, {}});
      part.group_keys.emplace_back(std::move(text), 0);
    }
    search::GroupedHit& group = part.grouped_hits[it->second];
    ++group.found;
    ++part.group_keys[it->second].second;
    // Without sort clauses only the hits shown are built.
    if (group.hits.size() < grouping.limit) {
      group.hits.push_back(e.hit ? std::move(*e.hit) : make_hit(*e.member));
    }
  }
}

// The overlay's answer for each pin of the request (see OverlayGroups::pins).
void resolve_overlay_pins(search::OverlayGroups& out, const Overlay& overlay,
                          const schema::Schema& schema, const search::SearchRequest& request,
                          const OverlayGrouping& grouping, const filter::FilterNode* filter,
                          const filter::JoinDocumentMatcher* join) {
  const std::vector<search::PinnedHit> pins = search::request_pins(request);
  if (pins.empty()) return;
  const auto admission = PinAdmission::make(request, schema, filter, join);
  out.pins.resize(pins.size());
  for (std::size_t p = 0; p < pins.size(); ++p) {
    const std::string_view id = pins[p].id;
    if (!overlay.contains(id)) continue;
    std::optional<search::ResolvedPinnedGroup>& resolved = out.pins[p].emplace();
    const schema::TypedDocument* d = overlay.get(id);
    if (d == nullptr || !admission || !admission->admits(*d)) continue;
    auto key = search::group_key_values(*d, grouping.fields, grouping.missing_values);
    if (!key) continue;
    search::SearchHit hit;
    hit.set_document(d->to_json(schema));
    resolved = search::ResolvedPinnedGroup{std::move(hit), std::move(*key)};
  }
}

}  // namespace

std::optional<search::OverlayGroups> overlay_groups(
    const Overlay& overlay, const schema::Schema& schema, const search::SearchRequest& request,
    const filter::FilterNode* filter, const filter::JoinDocumentMatcher* join,
    const DocumentJoinSort* join_sort, bool oldest_first) {
  const auto grouping = overlay_grouping(schema, request);
  if (!grouping) return std::nullopt;
  const bool text_query = !request.q.empty() && request.q != "*";
  search::OverlayGroups out;
  out.follows = text_query && grouping->specs.empty();
  std::vector<OverlayMatch> matches = overlay_matches(overlay, schema, request, filter, join);
  if (text_query) {
    std::ranges::stable_sort(
        matches, [](const OverlayMatch& a, const OverlayMatch& b) { return a.score > b.score; });
  }
  const OverlayHitMaker make_hit(overlay, schema, request, grouping->specs, join_sort, true);
  fill_overlay_groups<OverlayMatch>(out, overlay, schema, *grouping, matches, make_hit,
                                    oldest_first);
  resolve_overlay_pins(out, overlay, schema, request, *grouping, filter, join);
  return out;
}

std::vector<search::DocScore> overlay_text_scores(const Overlay& overlay,
                                                  const schema::Schema& schema,
                                                  const search::SearchRequest& request,
                                                  const filter::FilterNode* filter,
                                                  const filter::JoinDocumentMatcher* join) {
  std::vector<search::DocScore> out;
  if (request.q.empty() || request.q == "*") return out;
  for (const OverlayMatch& m : overlay_matches(overlay, schema, request, filter, join)) {
    out.push_back({static_cast<std::uint32_t>(m.pos), static_cast<float>(m.score)});
  }
  return out;
}

std::optional<search::OverlayGroups> overlay_vector_groups(
    const Overlay& overlay, const schema::Schema& schema, const search::SearchRequest& request,
    const filter::FilterNode* filter, const filter::JoinDocumentMatcher* join, bool oldest_first,
    const DocumentJoinSort* join_sort) {
  auto grouping = overlay_grouping(schema, request);
  const auto order = search::vector_merge_order(request, schema);
  if (!grouping || !order) return std::nullopt;
  if (!order->hybrid) grouping->vector_scores = order->dist;
  search::OverlayGroups out;
  resolve_overlay_pins(out, overlay, schema, request, *grouping, filter, join);
  out.build = [&overlay, &schema, grouping = std::move(*grouping), order = *order, oldest_first,
               join_sort](search::OverlayGroups& groups, const search::HybridExtra& extra) {
    struct Member {
      std::size_t pos = 0;
      float value = 0;
      std::optional<float> fused;
    };
    absl::flat_hash_map<std::uint32_t, float> distance;
    for (const search::VectorHit& h : extra.hits) distance.emplace(h.doc, h.value);
    std::vector<Member> members;
    if (order.hybrid) {
      // The overlay's fused results, best first.
      for (const search::DocScore& d : extra.fused) {
        const auto it = distance.find(d.doc);
        members.push_back({d.doc, it != distance.end() ? it->second : std::nanf(""), d.score});
      }
      std::ranges::stable_sort(
          members, [](const Member& a, const Member& b) { return *a.fused > *b.fused; });
    } else {
      for (const search::VectorHit& h : extra.hits) members.push_back({h.doc, h.value, {}});
    }
    const bool keyed = overlay_sort_keyed(grouping.specs, join_sort);
    const auto make_hit = [&](const Member& m) {
      search::SearchHit hit;
      const schema::TypedDocument& d = *overlay.doc_at(m.pos);
      hit.set_document(d.to_json(schema));
      if (keyed) attach_overlay_sort_keys(hit, d, schema, grouping.specs, join_sort, false);
      if (!std::isnan(m.value)) hit.vector_distance = m.value;
      const float score = m.fused ? *m.fused : search::oriented_vector_value(m.value, order.dist);
      hit.text_match = search::text_match_of(score);
      if (m.fused) hit.hybrid_search_info = search::HybridSearchInfo{*m.fused};
      return hit;
    };
    fill_overlay_groups<Member>(groups, overlay, schema, grouping, members, make_hit, oldest_first);
  };
  return out;
}

search::SearchResponse merge_overlay_into_response(
    search::SearchResponse response, const Overlay& overlay, const schema::Schema& schema,
    const search::SearchRequest& request, const filter::FilterNode* filter,
    const filter::JoinDocumentMatcher* join, OverlayMergeInputs inputs) {
  if (overlay.empty()) return response;
  if (response.kind == search::SearchResponse::Kind::Grouped) {
    for (auto& group : response.grouped_hits) {
      const auto before = group.hits.size();
      std::erase_if(group.hits, [&](const auto& h) { return overlay.contains(hit_id(h)); });
      const auto removed = before - group.hits.size();
      group.found = group.found > removed ? group.found - removed : 0;
    }
    std::erase_if(response.grouped_hits, [](const auto& g) { return g.hits.empty(); });
    return response;
  }

  std::erase_if(response.hits, [&](const auto& h) { return overlay.contains(hit_id(h)); });
  const std::vector<OverlayMatch> matches = overlay_matches(overlay, schema, request, filter, join);
  response.found = search::found_count(response.found + matches.size(), request.limit_hits);
  response.out_of += overlay.doc_count();

  // The segments' window holds the first page x per_page hits of their order; the overlay's
  // matches take their place in it. Equal hits go newest first (the overlay's latest first,
  // before the segments') unless the order walks a sort index oldest first.
  const std::vector<search::SortSpec> specs = request_sort_specs(request, schema);
  // The segments' hits come from their top-K selection (lone decay and descending geo clauses
  // compare 32-bit keys); overlay hits are placed by the same comparison.
  const search::MergeContext ctx{specs, &schema, true};
  const OverlayHitMaker make_hit(overlay, schema, request, specs, inputs.join_sort, false);
  const std::uint64_t end = overlay_window_end(request, search::request_pins(request).size());
  const bool text_query = !request.q.empty() && request.q != "*";
  std::vector<search::SearchHit> hits;
  const auto add_overlay = [&] {
    // In the order that breaks ties; by relevance, best word-count score first (equal scores
    // in overlay order).
    std::vector<const OverlayMatch*> order;
    order.reserve(matches.size());
    for (const OverlayMatch& m : matches) order.push_back(&m);
    if (text_query && specs.empty()) {
      std::ranges::stable_sort(order, [](const OverlayMatch* a, const OverlayMatch* b) {
        return a->score > b->score;
      });
    } else if (!inputs.oldest_first) {
      std::ranges::reverse(order);
    }
    // Without sort clauses that order is final: only the hits that can reach the window are
    // built.
    const std::size_t n =
        specs.empty() ? static_cast<std::size_t>(std::min<std::uint64_t>(order.size(), end))
                      : order.size();
    // Past the deadline no more hits are built (the search fails after the merge).
    search::PhaseDeadline deadline(search::SearchPhase::Answer, request.query_deadline, 16);
    for (std::size_t i = 0; i < n && !deadline.passed(); ++i) hits.push_back(make_hit(*order[i]));
  };
  if (!inputs.oldest_first) add_overlay();
  for (auto& h : response.hits) hits.push_back(std::move(h));
  if (inputs.oldest_first) add_overlay();
  std::ranges::stable_sort(hits, [&](const search::SearchHit& a, const search::SearchHit& b) {
    return search::compare_merged_hits(a, b, ctx) < 0;
  });

  cut_page_over_overlay(response, std::move(hits), overlay, schema, request, filter, join,
                        std::move(inputs.segment_pins));
  return response;
}

}  // namespace halvex::collection

namespace halvex::collection {

std::vector<std::uint32_t> overlay_match_positions(const Overlay& overlay,
                                                   const schema::Schema& schema,
                                                   const search::SearchRequest& request,
                                                   const filter::FilterNode* filter,
                                                   const filter::JoinDocumentMatcher* join) {
  std::vector<std::uint32_t> out;
  for (const OverlayMatch& m : overlay_matches(overlay, schema, request, filter, join)) {
    out.push_back(static_cast<std::uint32_t>(m.pos));
  }
  return out;
}

}  // namespace halvex::collection
