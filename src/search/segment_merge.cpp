// Merging the answers of several segments.
#include "search/segment_merge.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <ranges>

#include "filter/parser.hpp"
#include "filter/segment_eval.hpp"
#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/facet_by.hpp"
#include "search/facet_merge.hpp"
#include "search/grouping.hpp"
#include "search/hybrid_ranking.hpp"
#include "search/pinned_hits.hpp"
#include "search/query_deadline.hpp"
#include "search/request_filter.hpp"
#include "search/result_assembly.hpp"
#include "search/search_facets.hpp"
#include "search/sort_parser.hpp"
#include "search/sort_parser_text.hpp"
#include "search/term_expansion.hpp"
#include "search/vector_merge.hpp"
#include "search/vector_query.hpp"

namespace halvex::search {
namespace {

using std::weak_ordering;

// Relevance in `order`; an overlay's word-count relevance after every segment score.
weak_ordering by_text_match(const SearchHit& a, const SearchHit& b, SortOrder order) {
  if (a.overlay_relevance != b.overlay_relevance) {
    return a.overlay_relevance ? weak_ordering::greater : weak_ordering::less;
  }
  return order == SortOrder::Asc ? a.text_match <=> b.text_match : b.text_match <=> a.text_match;
}

weak_ordering by_text_match_desc(const SearchHit& a, const SearchHit& b) {
  return by_text_match(a, b, SortOrder::Desc);
}

// A `_text_match` clause: vector and hybrid hits by the unrounded score one segment orders by
// (NaN after every number), other hits by text_match.
weak_ordering by_score(const SearchHit& a, const SearchHit& b, SortOrder order,
                       const MergeContext& ctx) {
  std::optional<float> x, y;
  if (a.hybrid_search_info && b.hybrid_search_info) {
    x = a.hybrid_search_info->rank_fusion_score;
    y = b.hybrid_search_info->rank_fusion_score;
  } else if (ctx.vector_scores && a.vector_distance && b.vector_distance) {
    x = oriented_vector_value(*a.vector_distance, *ctx.vector_scores);
    y = oriented_vector_value(*b.vector_distance, *ctx.vector_scores);
  }
  if (!x || a.overlay_relevance || b.overlay_relevance) return by_text_match(a, b, order);
  const bool nx = std::isnan(*x), ny = std::isnan(*y);
  if (nx || ny) {
    if (nx == ny) return weak_ordering::equivalent;
    return nx ? weak_ordering::greater : weak_ordering::less;
  }
  if (*x == *y) return weak_ordering::equivalent;
  return (order == SortOrder::Asc ? *x < *y : *x > *y) ? weak_ordering::less
                                                       : weak_ordering::greater;
}

// Missing and NaN after every value (both directions are applied by the caller, so the
// caller keeps "absent last" itself).
weak_ordering compare_doubles(double x, double y) {
  if (x < y) return weak_ordering::less;
  if (y < x) return weak_ordering::greater;
  return weak_ordering::equivalent;
}

// Numbers ascending, NaN after every number and equal to NaN.
weak_ordering compare_floats(float x, float y) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) {
    if (nx == ny) return weak_ordering::equivalent;
    return nx ? weak_ordering::greater : weak_ordering::less;
  }
  return compare_doubles(x, y);
}

// The value of field `name` in a document object: a top-level member, else the member a
// nested object holds under the rest of the dotted name.
const boost::json::value* field_value(const boost::json::object& obj, std::string_view name) {
  if (const auto* v = obj.if_contains(name)) return v;
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
       dot = name.find('.', dot + 1)) {
    const auto* head = obj.if_contains(name.substr(0, dot));
    if (head == nullptr || !head->is_object()) continue;
    if (const auto* v = field_value(head->get_object(), name.substr(dot + 1))) return v;
  }
  return nullptr;
}

const boost::json::value* member(const SearchHit& h, std::string_view name) {
  const auto* obj = h.document().if_object();
  if (obj == nullptr) return nullptr;
  const auto* v = field_value(*obj, name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// A segment keeps a sort index (what one segment orders a field clause by) for these only.
bool has_sort_index(const schema::FieldDef& f) {
  using C = schema::FieldType;
  const auto t = f.type.code;
  return f.sort && (t == C::String || t == C::Int32 || t == C::Int64 || t == C::Float64);
}

bool is_nan_number(const boost::json::value& v) { return v.is_double() && std::isnan(v.get_double()); }

// Ascending value order of two present values: integers exactly, other numbers as doubles,
// strings by bytes.
weak_ordering compare_values(const boost::json::value& x, const boost::json::value& y) {
  if (x.is_bool() && y.is_bool()) return x.get_bool() <=> y.get_bool();
  if (x.is_int64() && y.is_int64()) return x.get_int64() <=> y.get_int64();
  if (x.is_number() && y.is_number()) {
    return compare_doubles(x.to_number<double>(), y.to_number<double>());
  }
  if (x.is_string() && y.is_string()) {
    return std::string_view(x.get_string()) <=> std::string_view(y.get_string());
  }
  return boost::json::serialize(x) <=> boost::json::serialize(y);
}

// Which side has a usable value: +1 only a, -1 only b, 0 both or neither.
int presence(bool has_a, bool has_b) { return has_a == has_b ? 0 : (has_a ? 1 : -1); }

std::optional<double> geo_of(const SearchHit& h, std::string_view name) {
  if (!h.geo_distance_meters) return std::nullopt;
  const auto* v = h.geo_distance_meters->if_contains(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->to_number<double>();
  if (std::isnan(d)) return std::nullopt;
  return d;
}

std::optional<double> vector_of(const SearchHit& h) {
  if (!h.vector_distance || std::isnan(*h.vector_distance)) return std::nullopt;
  return *h.vector_distance;
}

weak_ordering apply_order(weak_ordering c, SortOrder order) {
  if (order == SortOrder::Asc) return c;
  return 0 <=> c;
}

template <class T, class Less>
void stable_small_sort(std::vector<T>& v, Less less) {
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      for (std::size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    }
  } else {
    std::ranges::stable_sort(v, less);
  }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

std::string key_text(const boost::json::array& key) { return boost::json::serialize(key); }

// With a `_group_found` clause: the keys of the groups whose found over every part (and the
// overlay) is as good as that of the group at position `end` - 1 of the found order; empty
// without the clause.
std::vector<std::string> groups_reaching_page(std::span<const SearchResponse> parts,
                                              const OverlayGroups* overlay,
                                              std::span<const SortSpec> specs, std::uint64_t end) {
  const auto clause = std::ranges::find_if(
      specs, [](const SortSpec& s) { return s.as<SortSpec::GroupFound>() != nullptr; });
  if (clause == specs.end() || end == 0) return {};
  const bool desc = clause->order == SortOrder::Desc;
  absl::flat_hash_map<std::string, std::uint64_t> sizes;
  for (const SearchResponse& p : parts) {
    for (const auto& [key, found] : p.group_keys) sizes[key] += found;
  }
  if (overlay != nullptr) {
    for (const auto& [key, found] : overlay->part.group_keys) sizes[key] += found;
  }
  if (sizes.empty()) return {};
  std::vector<std::uint64_t> founds;
  founds.reserve(sizes.size());
  for (const auto& [key, found] : sizes) founds.push_back(found);
  const std::size_t last =
      static_cast<std::size_t>(std::min<std::uint64_t>(end, founds.size()) - 1);
  const auto better = [desc](std::uint64_t a, std::uint64_t b) { return desc ? a > b : a < b; };
  std::ranges::nth_element(founds, founds.begin() + static_cast<std::ptrdiff_t>(last), better);
  const std::uint64_t bound = founds[last];
  std::vector<std::string> keys;
  for (const auto& [key, found] : sizes) {
    if (!better(bound, found)) keys.push_back(key);
  }
  return keys;
}

}  // namespace

weak_ordering compare_merged_hits(const SearchHit& a, const SearchHit& b, const MergeContext& ctx) {
  if (ctx.specs.empty()) return by_text_match_desc(a, b);
  const bool lone = ctx.specs.size() == 1;
  for (std::size_t i = 0; i < ctx.specs.size(); ++i) {
    const SortSpec& spec = ctx.specs[i];
    const bool keyed = i < a.merge_sort_keys.size() && i < b.merge_sort_keys.size();
    weak_ordering c = weak_ordering::equivalent;
    if (spec.as<SortSpec::TextMatch>() != nullptr) {
      c = by_score(a, b, spec.order, ctx);
    } else if (const auto* f = spec.as<SortSpec::Field>()) {
      if (ctx.schema == nullptr || f->field_id >= ctx.schema->fields.size()) continue;
      const schema::FieldDef& def = ctx.schema->fields[f->field_id];
      if (!has_sort_index(def)) continue;
      const auto* x = member(a, def.name);
      const auto* y = member(b, def.name);
      if (x && is_nan_number(*x)) x = nullptr;
      if (y && is_nan_number(*y)) y = nullptr;
      // A missing value sorts after every value; a descending clause reverses that too.
      if (const int p = presence(x != nullptr, y != nullptr); p != 0) {
        c = apply_order(p > 0 ? weak_ordering::less : weak_ordering::greater, spec.order);
      } else if (x != nullptr) {
        c = apply_order(compare_values(*x, *y), spec.order);
      }
    } else if (spec.as<SortSpec::Geo>() != nullptr && keyed) {
      // The segments' own key, so that near distances order as one segment orders them; a lone
      // descending clause of the top-K selection keeps 32-bit keys.
      const double x = a.merge_sort_keys[i], y = b.merge_sort_keys[i];
      c = ctx.top_k && lone && spec.order == SortOrder::Desc
              ? apply_order(compare_floats(static_cast<float>(x), static_cast<float>(y)),
                            spec.order)
              : apply_order(compare_doubles(x, y), spec.order);
    } else if (const auto* g = spec.as<SortSpec::Geo>()) {
      std::string_view name;
      if (ctx.schema != nullptr && g->field_id < ctx.schema->fields.size()) {
        name = ctx.schema->fields[g->field_id].name;
      }
      const auto x = geo_of(a, name), y = geo_of(b, name);
      if (const int p = presence(x.has_value(), y.has_value()); p != 0) {
        c = p > 0 ? weak_ordering::less : weak_ordering::greater;
      } else if (x) {
        c = apply_order(compare_doubles(*x, *y), spec.order);
      }
    } else if (spec.as<SortSpec::VectorDistance>() != nullptr) {
      // A hit without a distance counts as the largest 32-bit float; NaN after every number.
      const auto key = [](const SearchHit& h) {
        return h.vector_distance.value_or(std::numeric_limits<float>::max());
      };
      const float x = key(a), y = key(b);
      if (std::isnan(x) || std::isnan(y)) {
        c = compare_floats(x, y);
      } else {
        c = apply_order(compare_floats(x, y), spec.order);
      }
    } else if (spec.as<SortSpec::Decay>() != nullptr && keyed) {
      // A lone clause of the top-K selection compares 32-bit values, as one segment does.
      const double x = a.merge_sort_keys[i], y = b.merge_sort_keys[i];
      c = ctx.top_k && lone
              ? apply_order(compare_floats(static_cast<float>(x), static_cast<float>(y)),
                            spec.order)
              : apply_order(compare_doubles(x, y), spec.order);
    } else if (spec.as<SortSpec::Join>() != nullptr && keyed) {
      // The values the segments ordered by; NaN (no referenced value) as the largest.
      const double x = a.merge_sort_keys[i], y = b.merge_sort_keys[i];
      const bool nx = std::isnan(x), ny = std::isnan(y);
      if (nx != ny) {
        c = apply_order(nx ? weak_ordering::greater : weak_ordering::less, spec.order);
      } else if (!nx) {
        c = apply_order(compare_doubles(x, y), spec.order);
      }
    }
    // Any other clause (`_group_found`, keys a hit lacks) orders nothing, as in one segment.
    if (c != 0) return c;
  }
  return weak_ordering::equivalent;
}

void insertion_sort_hits(std::vector<SearchHit>& hits, const MergeContext& ctx) {
  stable_small_sort(hits, [&](const SearchHit& a, const SearchHit& b) {
    return compare_merged_hits(a, b, ctx) < 0;
  });
}

std::uint64_t effective_cache_ttl(std::optional<std::uint64_t> requested) {
  return std::min<std::uint64_t>(requested.value_or(60), kMaxCacheTtlSeconds);
}

Result<BundlePinContexts> BundlePinContexts::make(std::span<const SegmentRef> segments,
                                                  const schema::Schema& schema,
                                                  const SearchRequest& request,
                                                  const JoinContext* join) {
  BundlePinContexts out;
  out.segments_ = segments;
  out.schema_ = &schema;
  out.filter_curated_hits_ = request.filter_curated_hits;
  // The filter set of each segment, only needed when curated hits are filtered; the scope set
  // (a scoped key's filter) always bounds pinned documents.
  out.filter_sets_.resize(segments.size());
  out.scope_sets_.resize(segments.size());
  if (!request.added_filters.empty()) {
    auto scope = parse_scope_filter(request, schema);
    if (!scope) return std::unexpected(scope.error());
    if (*scope) {
      for (std::size_t i = 0; i < segments.size(); ++i) {
        out.scope_sets_[i] = evaluate_request_filter(**scope, *segments[i].segment, join);
      }
    }
  }
  if (request.filter_curated_hits && (request_has_filter(request) || request_hides(request))) {
    std::optional<filter::FilterNode> node;
    if (request_has_filter(request)) {
      auto parsed = parse_request_filter(request, schema);
      if (!parsed) return std::unexpected(parsed.error());
      node = std::move(*parsed);
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const index::IndexSegment& seg = *segments[i].segment;
      Roaring set = node ? evaluate_request_filter(*node, seg, join) : seg.all_docs;
      for (std::string_view id : request_hidden_ids(request)) {
        if (auto doc = seg.find_document(id)) set.remove(*doc);
      }
      out.filter_sets_[i] = std::move(set);
    }
  }
  return out;
}

PinContext BundlePinContexts::context_of(std::size_t i) const {
  PinContext pc;
  pc.segment = segments_[i].segment;
  pc.schema = schema_;
  pc.deleted = segments_[i].deleted;
  pc.filter_set = filter_sets_[i] ? &*filter_sets_[i] : nullptr;
  pc.filter_curated_hits = filter_curated_hits_;
  pc.scope_set = scope_sets_[i] ? &*scope_sets_[i] : nullptr;
  return pc;
}

std::vector<std::optional<SearchHit>> BundlePinContexts::resolve(
    std::span<const PinnedHit> pins) const {
  std::vector<std::optional<SearchHit>> resolved(pins.size());
  for (std::size_t p = 0; p < pins.size(); ++p) {
    for (std::size_t i = segments_.size(); i-- > 0 && !resolved[p];) {
      resolved[p] = resolve_pinned_hit(pins[p].id, context_of(i));
    }
  }
  return resolved;
}

std::vector<GroupedHit> merge_group_parts(std::span<SearchResponse> parts, OverlayGroups* overlay,
                                          const SearchRequest& request,
                                          const schema::Schema& schema,
                                          std::span<const SortSpec> specs,
                                          std::uint64_t& group_count, const GroupMergeOrder& how) {
  MergeContext ctx{specs, &schema};
  if (const auto order = vector_merge_order(request, schema); order && !order->hybrid) {
    ctx.vector_scores = order->dist;
  }
  // A vector query without sort clauses orders by vector distance (hybrid: fused score).
  const auto vector_order = specs.empty() ? vector_merge_order(request, schema) : std::nullopt;
  const auto before = [&](const SearchHit& a, const SearchHit& b) {
    if (vector_order) return vector_hit_first(a, b, *vector_order);
    if (specs.empty()) return a.text_match > b.text_match;
    return compare_merged_hits(a, b, ctx) < 0;
  };
  // Groups with equal key values from different parts are one group; its hits from the parts
  // in the order that breaks ties (the sorts are stable).
  std::vector<GroupedHit> groups;
  std::vector<std::vector<SearchHit>> following;  // per group: overlay hits placed after
  // Per group: where its best hit came from (taken part, group within it), which places
  // groups whose best hits tie as one segment places them.
  std::vector<std::pair<std::size_t, std::size_t>> origins;
  absl::flat_hash_map<std::string, std::size_t> by_key;
  absl::flat_hash_map<std::string, std::uint64_t> sizes;  // every group of every part
  std::vector<std::string> keys;
  std::size_t taken = 0;
  const auto take = [&](SearchResponse& part, bool follows) {
    const std::size_t at = taken++;
    for (auto& [key, found] : part.group_keys) sizes[key] += found;
    for (std::size_t gi = 0; gi < part.grouped_hits.size(); ++gi) {
      GroupedHit& g = part.grouped_hits[gi];
      std::string key = key_text(g.group_key);
      auto [it, fresh] = by_key.try_emplace(key, groups.size());
      if (fresh) {
        groups.push_back({std::move(g.group_key), 0, {}});
        following.emplace_back();
        origins.emplace_back(at, gi);
        keys.push_back(std::move(key));
      }
      GroupedHit& into = groups[it->second];
      into.found += g.found;
      if (!follows && !g.hits.empty() &&
          (into.hits.empty() || before(g.hits.front(), into.hits.front()))) {
        origins[it->second] = {at, gi};
      }
      auto& to = follows ? following[it->second] : into.hits;
      for (SearchHit& h : g.hits) to.push_back(std::move(h));
      // The best hit stays first, so that the next part compares with it.
      if (!follows && to.size() > g.hits.size()) {
        std::stable_sort(to.begin(), to.end(), before);
      }
    }
  };
  const bool overlay_leads = overlay != nullptr && how.overlay_first && !overlay->follows;
  if (overlay_leads) take(overlay->part, false);
  for (SearchResponse& part : parts) take(part, false);
  if (overlay != nullptr && !overlay_leads) take(overlay->part, overlay->follows);

  const std::uint64_t limit = request.group_limit.value_or(3);
  std::vector<bool> leads(groups.size());  // holds a hit that does not follow
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // A part's window may leave out groups (and sizes) another part shows.
    if (auto it = sizes.find(keys[i]); it != sizes.end()) {
      groups[i].found = std::max(groups[i].found, it->second);
    }
    std::vector<SearchHit>& hits = groups[i].hits;
    leads[i] = !hits.empty();
    stable_small_sort(hits, before);
    stable_small_sort(following[i], before);
    for (SearchHit& h : following[i]) hits.push_back(std::move(h));
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  }
  group_count = sizes.size();
  for (const std::string& key : keys) {
    if (!sizes.contains(key)) ++group_count;
  }

  // Unscored without sort clauses, one string field whose value index every segment holds:
  // one segment reads that index, so groups go in ascending value order, the group without a
  // value last.
  const bool text_query = !request.q.empty() && request.q != "*";
  std::optional<std::vector<std::uint16_t>> fields;
  if (request.group_by) {
    if (auto ids = parse_group_by(*request.group_by, schema)) fields = std::move(*ids);
  }
  const bool by_value = how.value_indexed && specs.empty() && !text_query &&
                        !request.vector_query && fields && fields->size() == 1 &&
                        (*fields)[0] < schema.fields.size() &&
                        (schema.fields[(*fields)[0]].type.code == schema::FieldType::String ||
                         schema.fields[(*fields)[0]].type.code == schema::FieldType::Text);
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (by_value) {
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
      const auto* x = groups[a].group_key.empty() ? nullptr : groups[a].group_key[0].if_string();
      const auto* y = groups[b].group_key.empty() ? nullptr : groups[b].group_key[0].if_string();
      if (x == nullptr || y == nullptr) return x != nullptr && y == nullptr;
      return std::string_view(*x) < std::string_view(*y);
    });
  } else {
    // Groups with a hit of their own first, ordered by their best hit, equal best hits by
    // where they came from; then those holding only following hits, ordered the same way.
    // A part ordered by `_group_found` lists its groups by its own found: equal best hits of
    // one part are then placed by document number, as one segment places them.
    const bool by_found = std::ranges::any_of(
        specs, [](const SortSpec& s) { return s.as<SortSpec::GroupFound>() != nullptr; });
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
      if (by_found && origins[a].first == origins[b].first && !groups[a].hits.empty() &&
          !groups[b].hits.empty()) {
        const std::uint32_t x = groups[a].hits.front().doc, y = groups[b].hits.front().doc;
        if (x != y) return how.overlay_first ? x > y : x < y;
      }
      return origins[a] < origins[b];
    });
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
      if (leads[a] != leads[b]) return static_cast<bool>(leads[a]);
      const GroupedHit& x = groups[a];
      const GroupedHit& y = groups[b];
      if (x.hits.empty() || y.hits.empty()) return !x.hits.empty() && y.hits.empty();
      return before(x.hits.front(), y.hits.front());
    });
  }
  std::vector<GroupedHit> sorted;
  sorted.reserve(groups.size());
  for (const std::size_t i : order) sorted.push_back(std::move(groups[i]));
  for (const SortSpec& spec : specs) {
    if (spec.as<SortSpec::GroupFound>() != nullptr) {
      std::ranges::stable_sort(sorted, [&](const GroupedHit& a, const GroupedHit& b) {
        return spec.order == SortOrder::Desc ? a.found > b.found : a.found < b.found;
      });
      break;
    }
  }
  return sorted;
}

Result<SearchResponse> merge_segment_responses(std::span<const SegmentRef> segments,
                                               const schema::Schema& schema,
                                               const SearchRequest& request,
                                               const synonyms::SynonymRegistry* synonyms,
                                               const StopwordLookup* stopwords,
                                               const JoinContext* join, HybridExtra* extra,
                                               OverlayGroups* overlay,
                                               const ExtraFacets* extra_facets) {
  auto non_empty = [](const Roaring* d) { return d != nullptr && !d->isEmpty() ? d : nullptr; };
  if (segments.empty()) {
    // No segment answers as an empty one, refusals included.
    const index::IndexSegment none = index::IndexSegment::empty();
    return search_segment(none, schema, request, synonyms, stopwords, join, nullptr, nullptr);
  }
  const auto vector_order = vector_merge_order(request, schema);
  const bool hybrid = vector_order && vector_order->hybrid;
  const bool with_extra =
      vector_order && extra != nullptr && (!extra->hits.empty() || !extra->text.empty());
  if (segments.size() == 1 && !with_extra && overlay == nullptr && extra_facets == nullptr) {
    return search_segment(*segments[0].segment, schema, request, synonyms, stopwords, join,
                          nullptr, non_empty(segments[0].deleted));
  }

  // Pins are positions over the merged result, placed after the merge: each segment's window
  // reaches one hit (or group) further per pin, since pinned documents leave their places.
  const std::vector<PinnedHit> pins = request_pins(request);
  SearchRequest each = request;
  each.page = 1;
  each.per_page = saturating_add(saturating_mul(std::max<std::uint64_t>(request.page, 1),
                                                std::max<std::uint64_t>(request.per_page, 1)),
                                 pins.size());
  // Facet values are cut after the merge: a value may lead only over all segments.
  each.uncut_facet_values = true;
  // Groups are counted over every segment's groups, not only the windows.
  each.report_group_keys = true;
  each.pinned_hits.reset();
  each.pinned_list.reset();

  BundleStats stats;
  std::uint64_t docs = 0;
  for (const SegmentRef& s : segments) {
    // Non-owning handles: the caller keeps the segments alive for the call.
    stats.segments.emplace_back(std::shared_ptr<const index::IndexSegment>(), s.segment);
    docs += s.segment->doc_count();
  }
  stats.doc_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(docs, UINT32_MAX));

  // Query words are dropped by the bundle's hit count, not each segment's: a first pass
  // matches the words in every segment and counts, then every segment takes the same window.
  DropTokensExchange drops;
  const bool text_query = !request.q.empty() && request.q != "*";
  if (text_query && segments.size() > 1 && request.drop_tokens_threshold.value_or(1) != 0) {
    drops.matches.resize(segments.size());
    stats.drop_tokens = &drops;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      drops.current = i;
      auto r = search_segment(*segments[i].segment, schema, each, synonyms, stopwords, join, &stats,
                              non_empty(segments[i].deleted));
      if (!r) return std::unexpected(r.error());
    }
    if (drops.agree && drops.term_sets) {
      drops.chosen = choose_drop_window(
          drops.counts, ExpansionSettings::from_request(request, schema.default_language));
    }
    drops.phase = DropTokensExchange::Phase::Apply;
  }

  // A vector query answers from the k nearest of the whole bundle, a hybrid one fuses its text
  // and vector lists over all segments: a first pass collects each segment's lists, the
  // answers come from the second.
  HybridExchange exchange;
  const bool two_passes = vector_order && (!hybrid || segments.size() > 1 || with_extra);
  if (two_passes) {
    exchange.inputs.resize(segments.size() + (with_extra ? 1 : 0));
    if (with_extra) exchange.inputs.back().vec = extra->hits;
    stats.hybrid = &exchange;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      exchange.current = i;
      drops.current = i;
      auto r = search_segment(*segments[i].segment, schema, each, synonyms, stopwords, join, &stats,
                              non_empty(segments[i].deleted));
      if (!r) return std::unexpected(r.error());
    }
    if (hybrid) {
      if (with_extra) {
        std::vector<DocScore> text = extra->text;
        place_extra_text_scores(std::span(exchange.inputs).first(segments.size()), text);
        exchange.inputs.back().text = std::move(text);
      }
      const auto spec = parse_vector_query(*request.vector_query, schema);
      exchange.fused = fuse_across_segments(exchange.inputs, vector_order->dist,
                                            spec ? spec->alpha : std::nullopt, vector_order->k);
      if (with_extra) {
        extra->fused = std::move(exchange.fused.back());
        exchange.fused.pop_back();
        // The overlay's vector results among the bundle's k best, the only ones that show a
        // distance.
        extra->hits = exchange.inputs.back().vec;
      }
    } else {
      keep_bundle_best_vectors(exchange.inputs, vector_order->dist, vector_order->k);
      // The overlay's results keep only those among the k nearest of everything.
      if (with_extra) {
        extra->hits = std::move(exchange.inputs.back().vec);
        exchange.inputs.pop_back();
      }
    }
    exchange.phase = HybridExchange::Phase::Apply;
  }
  if (overlay != nullptr && overlay->build && extra != nullptr) overlay->build(*overlay, *extra);

  // Sampled facets take every n-th candidate of the bundle, not of each segment: a counting
  // pass places each segment's candidates, and then the extra documents', among all of them.
  Roaring extra_set;
  if (extra_facets != nullptr) extra_set = extra_facets->candidates(with_extra ? extra : nullptr);
  FacetSampleExchange sampling;
  if (facet_sampling_requested(request) && (segments.size() > 1 || extra_facets != nullptr)) {
    sampling.counts.resize(segments.size() + (extra_facets != nullptr ? 1 : 0));
    if (extra_facets != nullptr) sampling.counts.back() = extra_set.cardinality();
    stats.facet_sample = &sampling;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      exchange.current = i;
      drops.current = i;
      sampling.current = i;
      auto r = search_segment(*segments[i].segment, schema, each, synonyms, stopwords, join, &stats,
                              non_empty(segments[i].deleted));
      if (!r) return std::unexpected(r.error());
    }
    sampling.phase = FacetSampleExchange::Phase::Apply;
  }

  std::vector<SearchResponse> parts;
  parts.reserve(segments.size());
  for (const SegmentRef& s : segments) {
    exchange.current = parts.size();
    drops.current = parts.size();
    sampling.current = parts.size();
    auto r = search_segment(*s.segment, schema, each, synonyms, stopwords, join, &stats,
                            non_empty(s.deleted));
    if (!r) return std::unexpected(r.error());
    parts.push_back(std::move(*r));
  }

  std::vector<SortSpec> specs;
  if (request.sort_by) {
    if (auto parsed = parse_sort_by(*request.sort_by, schema)) specs = std::move(*parsed);
  }
  MergeContext ctx{specs, &schema, true};
  if (vector_order && !hybrid) ctx.vector_scores = vector_order->dist;
  // Equal hits go newest first, as one segment orders them by document number; a lone
  // ascending field clause walks its sort index, where equal values go oldest first, and
  // grouping without sort clauses keeps document order (scored: among equal scores).
  bool oldest_first = false;
  if (specs.size() == 1 && specs[0].order == SortOrder::Asc) {
    if (const auto* f = specs[0].as<SortSpec::Field>()) {
      oldest_first = std::ranges::all_of(segments, [&](const SegmentRef& s) {
        return s.segment->sort_indexes.contains(f->field_id);
      });
    }
  }
  if (parts.front().kind == SearchResponse::Kind::Grouped && specs.empty()) oldest_first = true;
  if (!oldest_first) std::ranges::reverse(parts);

  SearchResponse out;
  out.kind = parts.front().kind;
  out.page = request.page;
  out.per_page = request.per_page;
  MergedFacets facets;
  for (SearchResponse& part : parts) {
    out.out_of += part.out_of;
    out.found += part.found;
    out.found_docs += part.found_docs;
    out.search_time_ms = std::max(out.search_time_ms, part.search_time_ms);
    out.search_time_us = std::max(out.search_time_us, part.search_time_us);
    out.search_cutoff = out.search_cutoff || part.search_cutoff;
    out.filter_ms += part.filter_ms;
    out.text_ms += part.text_ms;
    out.vector_ms += part.vector_ms;
    out.facet_ms += part.facet_ms;
    out.sort_ms += part.sort_ms;
    out.deferred_filter_ms += part.deferred_filter_ms;
  }
  // Facets in bundle order: a value keeps what its oldest segment reports (the parent of the
  // lowest-numbered document holding it, in one segment).
  for (std::size_t j = 0; j < parts.size(); ++j) {
    SearchResponse& part = parts[oldest_first ? j : parts.size() - 1 - j];
    facets.merge_part(std::move(part.facet_counts));
  }
  if (extra_facets != nullptr && request.facet_by) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<FacetSamplePlace> place;
    if (!sampling.counts.empty()) place = sampling.place_of(segments.size());
    facets.merge_part(extra_facets->count(extra_set, place));
    out.facet_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started)
                        .count();
  }
  out.facet_counts = facets.collect_facet_counts(
      request.uncut_facet_values ? std::numeric_limits<std::size_t>::max()
                                 : effective_max_facet_values(request.max_facet_values));
  // A part without a field's values leaves it out: the list takes facet_by's order again.
  if (request.facet_by && out.facet_counts.size() > 1) {
    if (auto facet_by = parse_facet_by(*request.facet_by, schema)) {
      order_facets_as_named(out.facet_counts, *facet_by);
    }
  }
  // The overlay's facet counting stops at the deadline.
  if (query_deadline_passed(request)) return std::unexpected(query_timed_out());

  const std::uint64_t offset =
      saturating_mul(std::max<std::uint64_t>(request.page, 1) - 1, request.per_page);
  std::optional<BundlePinContexts> pin_contexts;
  if (!pins.empty()) {
    auto made = BundlePinContexts::make(segments, schema, request, join);
    if (!made) return std::unexpected(made.error());
    pin_contexts = std::move(*made);
  }
  if (out.kind == SearchResponse::Kind::Grouped) {
    std::uint64_t group_count = 0;
    GroupMergeOrder how;
    how.overlay_first = !oldest_first;
    std::optional<std::vector<std::uint16_t>> group_fields;
    if (request.group_by) {
      if (auto ids = parse_group_by(*request.group_by, schema)) group_fields = std::move(*ids);
    }
    // Each pinned document's group, with the key its segment (or the overlay) gives it; an
    // id the overlay holds resolves to its copy there, or to nothing.
    std::vector<PinnedGroup> pinned;
    if (!pins.empty()) {
      std::vector<std::optional<ResolvedPinnedGroup>> resolved(pins.size());
      const std::vector<std::uint16_t> fields = group_fields.value_or(std::vector<std::uint16_t>{});
      for (std::size_t p = 0; p < pins.size(); ++p) {
        if (overlay != nullptr && p < overlay->pins.size() && overlay->pins[p]) {
          resolved[p] = std::move(*overlay->pins[p]);
          continue;
        }
        for (std::size_t i = segments.size(); i-- > 0 && !resolved[p];) {
          resolved[p] = resolve_pinned_group(pins[p].id, pin_contexts->context_of(i), fields,
                                             request.group_missing_values.value_or(true));
        }
      }
      pinned = pinned_groups(pins, resolved);
    }
    if (group_fields && group_fields->size() == 1) {
      const std::uint16_t id = group_fields->front();
      // A segment none of whose documents holds a value (an empty one: a realtime collection
      // before its first compaction) has no value index and decides nothing: one segment of
      // the same documents and the overlay's holds it once any document holds a value.
      how.value_indexed = std::ranges::all_of(segments, [&](const SegmentRef& s) {
        if (s.segment->string_filters.contains(id)) return true;
        const index::DocColumn* column = s.segment->docs.column(id);
        const Roaring* present = column != nullptr ? column->presence() : nullptr;
        return present == nullptr || present->isEmpty();
      });
    }
    // A window may leave out a group another segment places on the page: the merged order
    // is probed with each group's best hit, and the segments that hold hits of a page group
    // outside their window are asked for that group.
    const bool partial = std::ranges::any_of(
        parts, [](const SearchResponse& p) { return p.group_keys.size() > p.grouped_hits.size(); });
    if (partial && request.per_page > 0) {
      // Ordered by `_group_found`, a group's place follows from its found over every segment,
      // which a segment's window does not know: every group whose found reaches that of the
      // page's last group is placed by its best hit, so each is made whole.
      // With pins the page shows groups up to one place before or after per pin, and the
      // pinned groups wherever they rank.
      const std::uint64_t from = offset - std::min<std::uint64_t>(offset, pins.size());
      const std::uint64_t to =
          saturating_add(saturating_add(offset, request.per_page), pins.size());
      const auto needed = groups_reaching_page(parts, overlay, specs, to);
      const auto skeleton = [](SearchResponse& from) {
        SearchResponse s;
        s.kind = SearchResponse::Kind::Grouped;
        s.group_keys = std::move(from.group_keys);
        for (const GroupedHit& g : from.grouped_hits) {
          GroupedHit& c = s.grouped_hits.emplace_back(GroupedHit{g.group_key, g.found, {}});
          if (!g.hits.empty()) c.hits.push_back(g.hits.front());
        }
        return s;
      };
      std::vector<SearchResponse> probe;
      probe.reserve(parts.size());
      for (SearchResponse& part : parts) probe.push_back(skeleton(part));
      OverlayGroups probe_overlay;
      if (overlay != nullptr) {
        probe_overlay.part = skeleton(overlay->part);
        probe_overlay.follows = overlay->follows;
      }
      std::uint64_t probe_count = 0;
      std::vector<GroupedHit> probed =
          merge_group_parts(probe, overlay != nullptr ? &probe_overlay : nullptr, request, schema,
                            specs, probe_count, how);
      for (std::size_t j = 0; j < parts.size(); ++j) {
        parts[j].group_keys = std::move(probe[j].group_keys);
      }
      if (overlay != nullptr) overlay->part.group_keys = std::move(probe_overlay.part.group_keys);
      absl::flat_hash_set<std::string> page_keys;
      for (std::uint64_t i = from; i < probed.size() && i < to; ++i) {
        page_keys.insert(key_text(probed[i].group_key));
      }
      for (const std::string& key : needed) page_keys.insert(key);
      for (const PinnedGroup& p : pinned) page_keys.insert(key_text(p.key));
      for (std::size_t j = 0; j < parts.size() && !page_keys.empty(); ++j) {
        SearchResponse& part = parts[j];
        if (part.group_keys.size() <= part.grouped_hits.size()) continue;
        absl::flat_hash_set<std::string> window;
        for (const GroupedHit& g : part.grouped_hits) window.insert(key_text(g.group_key));
        SearchRequest fill = each;
        for (const auto& [key, found] : part.group_keys) {
          if (found > 0 && page_keys.contains(key) && !window.contains(key)) {
            fill.only_group_keys.push_back(key);
          }
        }
        if (fill.only_group_keys.empty()) continue;
        fill.per_page = fill.only_group_keys.size();
        fill.facet_by.reset();
        fill.report_group_keys = false;
        const std::size_t seg = oldest_first ? j : parts.size() - 1 - j;
        exchange.current = seg;
        drops.current = seg;
        auto r = search_segment(*segments[seg].segment, schema, fill, synonyms, stopwords, join,
                                &stats, non_empty(segments[seg].deleted));
        if (!r) return std::unexpected(r.error());
        for (GroupedHit& g : r->grouped_hits) part.grouped_hits.push_back(std::move(g));
      }
    }
    std::vector<GroupedHit> groups =
        merge_group_parts(parts, overlay, request, schema, specs, group_count, how);
    if (overlay != nullptr) {
      out.out_of += overlay->part.out_of;
      out.found_docs += overlay->part.found_docs;
    }
    out.found = group_count;
    // Groups before the page are not filled: each holds what its found allows.
    const std::uint64_t limit = request.group_limit.value_or(3);
    if (!pins.empty()) {
      PinnedGroupPage paged = page_with_pinned_groups(std::move(groups), std::move(pinned),
                                                      request.page, request.per_page, limit);
      out.hits_before_page = paged.hits_before;
      out.grouped_hits = std::move(paged.groups);
      return out;
    }
    for (std::uint64_t i = 0; i < offset && i < groups.size(); ++i) {
      out.hits_before_page +=
          std::max<std::uint64_t>(groups[i].hits.size(), std::min(groups[i].found, limit));
    }
    for (std::uint64_t i = offset; i < groups.size() && i - offset < request.per_page; ++i) {
      out.grouped_hits.push_back(std::move(groups[i]));
    }
    return out;
  }
  std::vector<SearchHit> hits;
  for (SearchResponse& part : parts) {
    for (SearchHit& h : part.hits) hits.push_back(std::move(h));
  }
  if (vector_order && specs.empty()) {
    sort_vector_hits(hits, *vector_order);
    if (!vector_order->hybrid) out.found = std::min(out.found, vector_order->k);
  } else if (specs.empty()) {
    stable_small_sort(
        hits, [](const SearchHit& a, const SearchHit& b) { return a.text_match > b.text_match; });
  } else {
    insertion_sort_hits(hits, ctx);
  }
  // Each segment lowered its own count; the bundle's is lowered once more.
  out.found = found_count(out.found, request.limit_hits);
  if (!pins.empty()) {
    std::vector<std::optional<SearchHit>> resolved = pin_contexts->resolve(pins);
    out.hits =
        page_with_pinned_hits(std::move(hits), pins, resolved, request.page, request.per_page);
    return out;
  }
  for (std::uint64_t i = offset; i < hits.size() && i - offset < request.per_page; ++i) {
    out.hits.push_back(std::move(hits[i]));
  }
  return out;
}

}  // namespace halvex::search
