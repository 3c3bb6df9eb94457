// Pinned hits: parsing, resolving and placing.
#include "search/pinned_hits.hpp"

#include <algorithm>
#include <limits>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/grouping.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::size_t insert_index(std::size_t length, std::uint64_t position) {
  const std::uint64_t i = std::max<std::uint64_t>(position, 1) - 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, i));
}

bool has_id(const SearchHit& hit, std::string_view id) {
  const auto* obj = hit.document().if_object();
  if (obj == nullptr) return false;
  const auto* v = obj->if_contains("id");
  return v != nullptr && v->is_string() && std::string_view(v->get_string()) == id;
}

// Same number of values, each of the same JSON kind and value (an integer and a double
// holding the same number differ).
bool same_key(const boost::json::array& a, const boost::json::array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind() != b[i].kind() || a[i] != b[i]) return false;
  }
  return true;
}

template <class T>
void cut(std::vector<T>& list, std::uint64_t per_page) {
  if (list.size() > per_page) list.resize(static_cast<std::size_t>(per_page));
}

// The resolved pins to place: the first pin of each id, by position (ties in list order), so
// that each lands at its own position whatever order the list gives.
template <class T>
std::vector<std::size_t> placement_order(std::span<const PinnedHit> pins,
                                         std::span<std::optional<T>> resolved) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < pins.size() && i < resolved.size(); ++i) {
    if (!resolved[i]) continue;
    const bool repeated =
        std::ranges::any_of(order, [&](std::size_t j) { return pins[j].id == pins[i].id; });
    if (!repeated) order.push_back(i);
  }
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return std::max<std::uint64_t>(pins[a].position, 1) <
           std::max<std::uint64_t>(pins[b].position, 1);
  });
  return order;
}

}  // namespace

std::vector<PinnedHit> parse_pinned_hits(std::string_view text) {
  std::vector<PinnedHit> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = detail::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto position = parse_position(piece.substr(colon + 1));
    if (!position) continue;
    out.push_back({std::string(piece.substr(0, colon)), *position});
  }
  return out;
}

std::vector<PinnedHit> request_pins(const SearchRequest& request) {
  if (request.pinned_list) return *request.pinned_list;
  if (!request.pinned_hits) return {};
  return parse_pinned_hits(*request.pinned_hits);
}

bool request_hides(const SearchRequest& request) {
  return request.hidden_list ? !request.hidden_list->empty() : request.hidden_hits.has_value();
}

std::vector<std::string_view> request_hidden_ids(const SearchRequest& request) {
  std::vector<std::string_view> out;
  if (request.hidden_list) {
    out.assign(request.hidden_list->begin(), request.hidden_list->end());
    return out;
  }
  if (!request.hidden_hits) return out;
  const std::string_view text = *request.hidden_hits;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view id = detail::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

std::optional<SearchHit> resolve_pinned_hit(std::string_view id, const PinContext& ctx) {
  const index::IndexSegment& segment = *ctx.segment;
  if (segment.doc_count() == 0) return std::nullopt;
  const auto doc = segment.find_document(id);
  if (!doc) return std::nullopt;
  if (ctx.deleted != nullptr && ctx.deleted->contains(*doc)) return std::nullopt;
  if (ctx.scope_set != nullptr && !ctx.scope_set->contains(*doc)) return std::nullopt;
  if (ctx.filter_curated_hits && ctx.filter_set != nullptr && !ctx.filter_set->contains(*doc)) {
    return std::nullopt;
  }
  auto typed = segment.docs.get_document(*doc);
  if (!typed) return std::nullopt;
  SearchHit hit;
  hit.set_stored_document(std::move(*typed), *ctx.schema);
  hit.doc = *doc;
  return hit;
}

std::optional<ResolvedPinnedGroup> resolve_pinned_group(std::string_view id, const PinContext& ctx,
                                                        std::span<const std::uint16_t> group_fields,
                                                        bool group_missing_values) {
  const index::IndexSegment& segment = *ctx.segment;
  auto hit = resolve_pinned_hit(id, ctx);
  if (!hit) return std::nullopt;
  auto typed = segment.docs.get_document(hit->doc);
  if (!typed) return std::nullopt;
  auto key = group_key_values(*typed, group_fields, group_missing_values);
  if (!key) return std::nullopt;
  return ResolvedPinnedGroup{std::move(*hit), std::move(*key)};
}

std::vector<SearchHit> place_pinned_hits(std::vector<SearchHit> hits,
                                         std::span<const PinnedHit> pins,
                                         std::span<std::optional<SearchHit>> resolved,
                                         std::uint64_t per_page) {
  const std::vector<std::size_t> order = placement_order(pins, resolved);
  for (std::size_t i : order) {
    std::erase_if(hits, [&](const SearchHit& h) { return has_id(h, pins[i].id); });
  }
  for (std::size_t i : order) {
    const std::size_t at = insert_index(hits.size(), pins[i].position);
    hits.insert(hits.begin() + static_cast<std::ptrdiff_t>(at), std::move(*resolved[i]));
  }
  cut(hits, per_page);
  return hits;
}

std::vector<GroupedHit> place_pinned_groups(std::vector<GroupedHit> groups,
                                            std::span<const PinnedHit> pins,
                                            std::span<std::optional<ResolvedPinnedGroup>> resolved,
                                            std::uint64_t per_page) {
  for (std::size_t i : placement_order(pins, resolved)) {
    auto found = std::ranges::find_if(
        groups, [&](const GroupedHit& g) { return same_key(g.group_key, resolved[i]->key); });
    GroupedHit group;
    if (found != groups.end()) {
      group = std::move(*found);
      groups.erase(found);
    } else {
      group.group_key = std::move(resolved[i]->key);
      group.found = 1;
      group.hits.push_back(std::move(resolved[i]->hit));
    }
    const std::size_t at = insert_index(groups.size(), pins[i].position);
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(at), std::move(group));
  }
  cut(groups, per_page);
  return groups;
}

std::vector<SearchHit> pin_hits(std::vector<SearchHit> hits, std::span<const PinnedHit> pins,
                                const PinContext& ctx, std::uint64_t per_page) {
  std::vector<std::optional<SearchHit>> resolved;
  resolved.reserve(pins.size());
  for (const PinnedHit& p : pins) resolved.push_back(resolve_pinned_hit(p.id, ctx));
  return place_pinned_hits(std::move(hits), pins, resolved, per_page);
}

std::vector<GroupedHit> pin_groups(std::vector<GroupedHit> groups,
                                   std::span<const PinnedHit> pins, const PinContext& ctx,
                                   std::span<const std::uint16_t> group_fields,
                                   bool group_missing_values, std::uint64_t per_page) {
  std::vector<std::optional<ResolvedPinnedGroup>> resolved;
  resolved.reserve(pins.size());
  for (const PinnedHit& p : pins) {
    resolved.push_back(resolve_pinned_group(p.id, ctx, group_fields, group_missing_values));
  }
  return place_pinned_groups(std::move(groups), pins, resolved, per_page);
}

}  // namespace halvex::search
