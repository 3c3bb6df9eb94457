// Pinned hits: `pinned_hits` parsing and the placement of pinned documents into a page of hits
// or a page of groups.
#pragma once

#include <cstdint>
#include <optional>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/grouping.hpp"
#include "search/search_request.hpp"
#include "search/search_response.hpp"

namespace halvex::schema {
struct Schema;
}
namespace halvex::index {
struct IndexSegment;
}

namespace halvex::search {

// "id:position" pieces separated by ','; the id runs to the last ':'. Malformed pieces (no
// ':', a position that is not an optionally '+'-signed run of digits, or one past 64 bits)
// are skipped. Never fails.
std::vector<PinnedHit> parse_pinned_hits(std::string_view text);

// The pins of a request: its pinned_list when set, else its pinned_hits parsed; an id pinned
// twice keeps only its first pin.
std::vector<PinnedHit> request_pins(const SearchRequest& request);
// True when the request hides documents (a hidden list or a hidden_hits text).
bool request_hides(const SearchRequest& request);
// The ids a request hides: its hidden_list when set, else hidden_hits split at ',' with white
// space trimmed and empty pieces dropped; each id once. Views into the request.
std::vector<std::string_view> request_hidden_ids(const SearchRequest& request);

// What resolving a pinned id reads. Pointers outlive the call; `filter_set` and `deleted` may
// be null. Deleted documents are never pinned.
struct PinContext {
  const index::IndexSegment* segment = nullptr;
  const schema::Schema* schema = nullptr;
  const Roaring* filter_set = nullptr;  // the search's filter set, hidden documents removed
  const Roaring* deleted = nullptr;
  bool filter_curated_hits = false;
  // The documents a scoped key's filter admits (null: no key filter); always applied.
  const Roaring* scope_set = nullptr;
};

// The bare hit of a pinned id in the segment: document JSON, text_match 0, nothing else;
// nullopt when the id is not pinnable (absent, deleted, outside the scope set, filtered out,
// unreadable).
std::optional<SearchHit> resolve_pinned_hit(std::string_view id, const PinContext& ctx);

// Pins are positions in the whole result, counted over every page: the ranked entries with the
// pinned documents taken out, and each placed pin inserted, in placement order, at index
// min(length so far, position - 1). A pinned document shows once, on the page its position
// falls on, and a page past the end of that result is empty.

// The pins to place, as indices into `pins`: the first pin of each resolved id, by position
// (equal positions in list order).
std::vector<std::size_t> placement_order(std::span<const PinnedHit> pins,
                                         std::span<const std::optional<SearchHit>> resolved);

// The page window [offset, offset + per_page) of the whole result. `positions` are the placed
// pins' positions in placement order; `ranked` counts the ranked entries without the pinned
// documents: all of them, or a prefix reaching at least offset + per_page (the window is the
// same then). O(pins^2) integer steps.
struct PinnedWindow {
  static constexpr std::size_t kRanked = static_cast<std::size_t>(-1);
  std::uint64_t ranked_before = 0;       // ranked entries before the window
  std::vector<std::size_t> pins_before;  // placed pins (indices into `positions`) before it
  // Per slot of the window, in order: the placed pin there, or kRanked for the next ranked
  // entry. Shorter than per_page where the result ends.
  std::vector<std::size_t> slots;
};
PinnedWindow pinned_window(std::span<const std::uint64_t> positions, std::uint64_t ranked,
                           std::uint64_t offset, std::uint64_t per_page);

// First entry of a page: (page - 1) x per_page, saturating; page 0 is read as 1.
std::uint64_t page_offset(std::uint64_t page, std::uint64_t per_page);

// Page `page` of the whole result with the pins placed. `ranked` holds the result's hits in
// order from the first: all of them, or at least page x per_page + pins.size(). `resolved`
// parallels `pins` (nullopt: not pinnable); the hits of placed ids are taken out of `ranked`
// by their "id".
std::vector<SearchHit> page_with_pinned_hits(std::vector<SearchHit> ranked,
                                             std::span<const PinnedHit> pins,
                                             std::span<std::optional<SearchHit>> resolved,
                                             std::uint64_t page, std::uint64_t per_page);

struct ResolvedPinnedGroup {
  SearchHit hit;
  boost::json::array key;
};

// A group to place: per key, the hit of its first placed pin and the position of its last one
// (a group pinned twice ends where the later pin puts it), in placement order.
struct PinnedGroup {
  boost::json::array key;
  SearchHit hit;
  std::uint64_t position = 1;
};
std::vector<PinnedGroup> pinned_groups(std::span<const PinnedHit> pins,
                                       std::span<std::optional<ResolvedPinnedGroup>> resolved);

// Page `page` of a grouped result with the pinned groups placed: a group of the result whose
// key a pin names moves to the pin's position (its hits and found as they are); a key the
// result lacks becomes a group of the pinned document alone (found 1). `groups` in order
// from the first: all of them, or at least page x per_page + pins. `hits_before` sums what the
// groups before the page hold: max(hits, min(found, group_limit)), a pinned document's own
// group 1.
struct PinnedGroupPage {
  std::vector<GroupedHit> groups;
  std::uint64_t hits_before = 0;
};
PinnedGroupPage page_with_pinned_groups(std::vector<GroupedHit> groups,
                                        std::vector<PinnedGroup> pinned, std::uint64_t page,
                                        std::uint64_t per_page, std::uint64_t group_limit);

// The same over one segment's finished groups, before their hits are built: `bare[i]` holds
// the pinned hit of a group made for a pinned document alone (its entry in `groups` has the
// key, found 1 and no hits). `hits_before` counts retained hits (bare groups 1).
struct PinnedFinishedPage {
  std::vector<FinishedGroup> groups;
  std::vector<std::optional<SearchHit>> bare;
  std::uint64_t hits_before = 0;
};
PinnedFinishedPage page_with_pinned_groups(std::vector<FinishedGroup> groups,
                                           std::vector<PinnedGroup> pinned, std::uint64_t page,
                                           std::uint64_t per_page);

// The key values of a resolved pinned document; nullopt when it has no key.
std::optional<ResolvedPinnedGroup> resolve_pinned_group(std::string_view id, const PinContext& ctx,
                                                        std::span<const std::uint16_t> group_fields,
                                                        bool group_missing_values);

}  // namespace halvex::search
