// Pinned hits: parsing, resolving and placing.
#include "search/pinned_hits.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <limits>

#include "index/index_segment.hpp"
#include "schema/schema_def.hpp"
#include "search/grouping.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

// Takes decimal digits after at most one '+'. An empty text, a lone "+", "-1", "1x" and a number
// beyond 64 bits all give nullopt, and the caller then drops the pin.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication: v * 10 + d fits in 64 bits exactly when v is at most (max
    // - d) / 10.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Same number of values, each of the same JSON kind and value (an integer and a double
// holding the same number differ).
bool same_key(const boost::json::array& a, const boost::json::array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The kinds are compared as well because Boost.JSON's equality alone holds a signed 5 and an
    // unsigned 5 to be equal.
    if (a[i].kind() != b[i].kind() || a[i] != b[i]) return false;
  }
  return true;
}

// See placement_order; `resolved` may hold any optional type.
template <class T>
std::vector<std::size_t> placement_order_of(std::span<const PinnedHit> pins,
                                            std::span<const std::optional<T>> resolved) {
  std::vector<std::size_t> order;
  absl::flat_hash_set<std::string_view> seen;
  for (std::size_t i = 0; i < pins.size() && i < resolved.size(); ++i) {
    // The id is recorded only when the pin resolved, so an unresolved pin does not block a later
    // one with the same id.
    if (resolved[i] && seen.insert(pins[i].id).second) order.push_back(i);
  }
  // Position 0 counts as 1, and ties keep the order of the request. Resolved pins of different ids
  // at positions 3, 0 and 1 give the order 1, 2, 0.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return std::max<std::uint64_t>(pins[a].position, 1) <
           std::max<std::uint64_t>(pins[b].position, 1);
  });
  return order;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The window of a grouped result: groups whose key a pin names leave their ranked places
// and go where the pin puts them; `bare` makes the group of a pinned document the result
// lacks; `hits_of` counts what a group before the window holds.
// `bare_of` tells, per group of the window, the pin whose group `bare` made.
template <class Group, class KeyOf, class Bare, class HitsOf>
std::vector<Group> group_window(std::vector<Group>& groups, std::vector<PinnedGroup>& pinned,
                                std::uint64_t offset, std::uint64_t per_page, KeyOf key_of,
                                Bare bare, HitsOf hits_of, std::uint64_t& hits_before,
                                std::vector<std::optional<std::size_t>>& bare_of) {
  // Keys are looked up by their serialized text, which can be the same for values of different
  // kinds. That is why same_key confirms each match below.
  absl::flat_hash_map<std::string, std::size_t> pin_of_key;
  for (std::size_t p = 0; p < pinned.size(); ++p) {
    pin_of_key.emplace(boost::json::serialize(pinned[p].key), p);
  }
  // The result's group of each pinned key (the first with an equal key), taken out of the
  // ranked list.
  std::vector<std::optional<std::size_t>> group_of_pin(pinned.size());
  std::vector<std::size_t> ranked;
  ranked.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto it = pin_of_key.find(boost::json::serialize(key_of(groups[g])));
    // Only the first group with the pinned key is taken out; a further one with an equal key stays
    // in the ranked list.
    if (it != pin_of_key.end() && !group_of_pin[it->second] &&
        same_key(key_of(groups[g]), pinned[it->second].key)) {
      group_of_pin[it->second] = g;
    } else {
      ranked.push_back(g);
    }
  }
  std::vector<std::uint64_t> positions;
  positions.reserve(pinned.size());
  for (const PinnedGroup& p : pinned) positions.push_back(p.position);
  // ranked.size() no longer counts the groups taken out above, so a pinned group holds one place
  // in the total and not two.
  const PinnedWindow w = pinned_window(positions, ranked.size(), offset, per_page);
  hits_before = 0;
  for (std::uint64_t i = 0; i < w.ranked_before && i < ranked.size(); ++i) {
    hits_before = saturating_add(hits_before, hits_of(groups[ranked[i]]));
  }
  // A pin before the window counts the hits of the result's own group or, when the result has
  // none, 1 for the pinned document.
  for (const std::size_t p : w.pins_before) {
    hits_before =
        saturating_add(hits_before, group_of_pin[p] ? hits_of(groups[*group_of_pin[p]]) : 1);
  }
  std::vector<Group> out;
  out.reserve(w.slots.size());
  bare_of.clear();
  std::uint64_t next = w.ranked_before;
  for (const std::size_t slot : w.slots) {
    if (slot == PinnedWindow::kRanked) {
      if (next >= ranked.size()) continue;
      out.push_back(std::move(groups[ranked[static_cast<std::size_t>(next++)]]));
      bare_of.emplace_back();
    } else if (group_of_pin[slot]) {
      out.push_back(std::move(groups[*group_of_pin[slot]]));
      bare_of.emplace_back();
    } else {
      // `bare` may move parts out of the pinned group. That works because pinned_window gives each
      // pin at most one slot.
      out.push_back(bare(pinned[slot]));
      bare_of.emplace_back(slot);
    }
  }
  return out;
}

}  // namespace

// The last colon divides id from position, so ids may contain colons: "a:1,b:c:2,x" gives a at 1
// and b:c at 2, and x is dropped for having no colon.
std::vector<PinnedHit> parse_pinned_hits(std::string_view text) {
  std::vector<PinnedHit> out;
  std::size_t start = 0;
  // The bound includes text.size(), so a piece after the last comma is still visited, even if
  // empty. `start` then becomes size + 1 and the loop ends.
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
  std::vector<PinnedHit> pins;
  // A list takes precedence even when it is empty; the text form is then not parsed at all.
  if (request.pinned_list) {
    pins = *request.pinned_list;
  } else if (request.pinned_hits) {
    pins = parse_pinned_hits(*request.pinned_hits);
  }
  // An id pinned twice is placed once, where it is first pinned (as placement has it): it is
  // resolved once, and widens no window.
  if (pins.size() > 1) {
    // The set owns its strings: erase_if moves pins within the vector, and views into their ids
    // could be left dangling.
    absl::flat_hash_set<std::string> seen;
    std::erase_if(pins, [&](const PinnedHit& p) { return !seen.insert(p.id).second; });
  }
  return pins;
}

// An empty list hides nothing, but a text counts by its presence alone, so an empty text gives
// true while request_hidden_ids returns no ids.
bool request_hides(const SearchRequest& request) {
  return request.hidden_list ? !request.hidden_list->empty() : request.hidden_hits.has_value();
}

// The views point into the request's own list or text, so the request must outlive the result and
// stay unchanged.
std::vector<std::string_view> request_hidden_ids(const SearchRequest& request) {
  std::vector<std::string_view> out;
  if (request.hidden_list) {
    out.assign(request.hidden_list->begin(), request.hidden_list->end());
  } else if (request.hidden_hits) {
    const std::string_view text = *request.hidden_hits;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      const std::string_view id = detail::trim_white_space(text.substr(start, comma - start));
      start = comma + 1;
      if (!id.empty()) out.push_back(id);
    }
  }
  // An id hidden twice is looked up once.
  if (out.size() > 1) {
    absl::flat_hash_set<std::string_view> seen;
    std::erase_if(out, [&](std::string_view id) { return !seen.insert(id).second; });
  }
  return out;
}

// A pin yields a hit only if its document exists, is not deleted and lies within the scope set.
// Any failure gives nullopt, and placement then passes over the pin.
std::optional<SearchHit> resolve_pinned_hit(std::string_view id, const PinContext& ctx) {
  const index::IndexSegment& segment = *ctx.segment;
  if (segment.doc_count() == 0) return std::nullopt;
  const auto doc = segment.find_document(id);
  if (!doc) return std::nullopt;
  if (ctx.deleted != nullptr && ctx.deleted->contains(*doc)) return std::nullopt;
  if (ctx.scope_set != nullptr && !ctx.scope_set->contains(*doc)) return std::nullopt;
  // Unlike the scope set above, the search's filter binds a pin only when filter_curated_hits is
  // on.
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
  // The document is read a second time because resolve_pinned_hit moved its own copy into the hit,
  // and the group key is computed from the typed values.
  auto typed = segment.docs.get_document(hit->doc);
  if (!typed) return std::nullopt;
  auto key = group_key_values(*typed, group_fields, group_missing_values);
  // A document for which no group key can be made is not placed, although it resolved as a hit.
  if (!key) return std::nullopt;
  return ResolvedPinnedGroup{std::move(*hit), std::move(*key)};
}

std::vector<std::size_t> placement_order(std::span<const PinnedHit> pins,
                                         std::span<const std::optional<SearchHit>> resolved) {
  return placement_order_of(pins, resolved);
}

// Pages 0 and 1 both start at 0, and page 3 of 10 starts at 20. A product too large for 64 bits
// saturates, which leaves the window past every result.
std::uint64_t page_offset(std::uint64_t page, std::uint64_t per_page) {
  const std::uint64_t p = std::max<std::uint64_t>(page, 1) - 1;
  if (per_page != 0 && p > UINT64_MAX / per_page) return UINT64_MAX;
  return p * per_page;
}

// Positions are inserted one after another, in the order given. With five ranked results and
// positions 1 and 1, the first pin goes to index 0, then the second takes index 0 and moves the
// first to 1.
PinnedWindow pinned_window(std::span<const std::uint64_t> positions, std::uint64_t ranked,
                           std::uint64_t offset, std::uint64_t per_page) {
  // Each pin's index once every pin is in: an insertion at j moves every earlier pin at j or
  // after one place on.
  const std::size_t n = positions.size();
  std::vector<std::uint64_t> at(n);
  for (std::size_t m = 0; m < n; ++m) {
    // Position 1 is index 0. A position past the end is clamped to the current length, so with two
    // ranked results a lone pin at 9 lands at index 2, right after them.
    const std::uint64_t j = std::min<std::uint64_t>(saturating_add(ranked, m),
                                                    std::max<std::uint64_t>(positions[m], 1) - 1);
    for (std::size_t i = 0; i < m; ++i) {
      if (at[i] >= j) ++at[i];
    }
    at[m] = j;
  }
  std::vector<std::size_t> by_index(n);
  for (std::size_t i = 0; i < n; ++i) by_index[i] = i;
  // The indexes in `at` are all different, since each insertion shifts whatever held its place, so
  // the sort needs no rule for ties.
  std::ranges::sort(by_index, [&](std::size_t a, std::size_t b) { return at[a] < at[b]; });

  PinnedWindow w;
  std::size_t p = 0;
  // Afterwards p is the number of pins on earlier pages and also the next pin the slot loop has to
  // place.
  for (; p < n && at[by_index[p]] < offset; ++p) w.pins_before.push_back(by_index[p]);
  const std::uint64_t total = saturating_add(ranked, n);
  const std::uint64_t end = std::min(total, saturating_add(offset, per_page));
  // The places before the window that are not pins belong to ranked results: offset 10 with two
  // pins before it gives 8. The outer min covers an offset beyond the end of the list.
  w.ranked_before = std::min(ranked, offset - std::min<std::uint64_t>(offset, p));
  for (std::uint64_t s = offset; s < end; ++s) {
    if (p < n && at[by_index[p]] == s) {
      w.slots.push_back(by_index[p++]);
    } else {
      w.slots.push_back(PinnedWindow::kRanked);
    }
  }
  return w;
}

// `ranked` must start at the first ranked hit and not at the page, because the window indexes it
// from the front.
std::vector<SearchHit> page_with_pinned_hits(std::vector<SearchHit> ranked,
                                             std::span<const PinnedHit> pins,
                                             std::span<std::optional<SearchHit>> resolved,
                                             std::uint64_t page, std::uint64_t per_page) {
  const std::vector<std::size_t> order =
      placement_order_of<SearchHit>(pins, std::span<const std::optional<SearchHit>>(resolved));
  absl::flat_hash_set<std::string_view> placed;
  std::vector<std::uint64_t> positions;
  for (const std::size_t i : order) {
    placed.insert(pins[i].id);
    positions.push_back(pins[i].position);
  }
  // A pinned document leaves its ranked place before the window is computed; otherwise it could
  // appear twice and the count of ranked hits would be too high.
  std::erase_if(ranked, [&](const SearchHit& h) {
    const auto* obj = h.document().if_object();
    const auto* id = obj != nullptr ? obj->if_contains("id") : nullptr;
    return id != nullptr && id->is_string() && placed.contains(std::string_view(id->get_string()));
  });
  const PinnedWindow w =
      pinned_window(positions, ranked.size(), page_offset(page, per_page), per_page);
  std::vector<SearchHit> out;
  out.reserve(w.slots.size());
  std::uint64_t next = w.ranked_before;
  for (const std::size_t slot : w.slots) {
    if (slot != PinnedWindow::kRanked) {
      // A slot is an index into `positions`, which was filled in the sequence of `order`, so it
      // takes two steps to reach the resolved hit.
      out.push_back(std::move(*resolved[order[slot]]));
    } else if (next < ranked.size()) {
      out.push_back(std::move(ranked[static_cast<std::size_t>(next++)]));
    }
  }
  return out;
}

// Pins that share a group key become one group. With a at 1 and c at 3 in group X and b at 2 in
// group Y, X shows document a at position 3, and Y comes before X.
std::vector<PinnedGroup> pinned_groups(std::span<const PinnedHit> pins,
                                       std::span<std::optional<ResolvedPinnedGroup>> resolved) {
  const std::vector<std::size_t> order = placement_order_of<ResolvedPinnedGroup>(
      pins, std::span<const std::optional<ResolvedPinnedGroup>>(resolved));
  // Per key: the first pin's document, and the position and turn of its last pin.
  std::vector<PinnedGroup> out;
  std::vector<std::size_t> turn;
  absl::flat_hash_map<std::string, std::size_t> by_key;
  for (std::size_t k = 0; k < order.size(); ++k) {
    ResolvedPinnedGroup& r = *resolved[order[k]];
    const std::uint64_t position = pins[order[k]].position;
    // The key is serialized for the map before it is moved into `out`. For a key already present
    // nothing is moved, and only the position and turn are updated.
    auto [it, fresh] = by_key.try_emplace(boost::json::serialize(r.key), out.size());
    if (fresh) {
      out.push_back({std::move(r.key), std::move(r.hit), position});
      turn.push_back(k);
    } else {
      out[it->second].position = position;
      turn[it->second] = k;
    }
  }
  std::vector<std::size_t> sorted(out.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
  // Turns are distinct, one per pin in `order`, so equal elements cannot occur. The result is in
  // the insertion order that pinned_window expects.
  std::ranges::sort(sorted, [&](std::size_t a, std::size_t b) { return turn[a] < turn[b]; });
  std::vector<PinnedGroup> placed;
  placed.reserve(out.size());
  for (const std::size_t i : sorted) placed.push_back(std::move(out[i]));
  return placed;
}

PinnedGroupPage page_with_pinned_groups(std::vector<GroupedHit> groups,
                                        std::vector<PinnedGroup> pinned, std::uint64_t page,
                                        std::uint64_t per_page, std::uint64_t group_limit) {
  PinnedGroupPage out;
  std::vector<std::optional<std::size_t>> bare_of;
  out.groups = group_window(
      groups, pinned, page_offset(page, per_page), per_page,
      [](const GroupedHit& g) -> const boost::json::array& { return g.group_key; },
      [](PinnedGroup& p) {
        GroupedHit g;
        g.group_key = std::move(p.key);
        g.found = 1;
        g.hits.push_back(std::move(p.hit));
        return g;
      },
      [group_limit](const GroupedHit& g) {
        // A group before the window may hold fewer hits than it would show, so the larger figure
        // is used: 3 hits held, 10 found and a limit of 5 count as 5.
        return std::max<std::uint64_t>(g.hits.size(), std::min(g.found, group_limit));
      },
      out.hits_before, bare_of);
  return out;
}

PinnedFinishedPage page_with_pinned_groups(std::vector<FinishedGroup> groups,
                                           std::vector<PinnedGroup> pinned, std::uint64_t page,
                                           std::uint64_t per_page) {
  PinnedFinishedPage out;
  std::vector<std::optional<std::size_t>> bare_of;
  out.groups = group_window(
      groups, pinned, page_offset(page, per_page), per_page,
      [](const FinishedGroup& g) -> const boost::json::array& { return g.key; },
      [](PinnedGroup& p) {
        // Only the key is moved out of the pinned group here. Its hit stays behind and is
        // collected below.
        return FinishedGroup{std::move(p.key), {}, 1};
      },
      [](const FinishedGroup& g) { return static_cast<std::uint64_t>(g.hits.size()); },
      out.hits_before, bare_of);
  // `bare` runs parallel to `groups`: an entry holds the pinned hit where the group was made for a
  // pin, and is empty where the group came from the result.
  out.bare.reserve(bare_of.size());
  for (const auto& p : bare_of) {
    if (p) {
      out.bare.push_back(std::move(pinned[*p].hit));
    } else {
      out.bare.emplace_back();
    }
  }
  return out;
}

}  // namespace halvex::search
