// Pinned hits: `pinned_hits` parsing and the placement of pinned documents into a page of hits
// or a page of groups.
#pragma once

#include <cstdint>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The pins of a request: its pinned_list when set, else its pinned_hits parsed.
std::vector<PinnedHit> request_pins(const SearchRequest& request);
// True when the request hides documents (a hidden list or a hidden_hits text).
bool request_hides(const SearchRequest& request);
// The ids a request hides: its hidden_list when set, else hidden_hits split at ',' with white
// space trimmed and empty pieces dropped. Views into the request.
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

// Places each resolved pinned document at its position (removing its earlier copy by "id"),
// then cuts the list to `per_page`.
std::vector<SearchHit> pin_hits(std::vector<SearchHit> hits, std::span<const PinnedHit> pins,
                                const PinContext& ctx, std::uint64_t per_page);

// Places the group holding each resolved pinned document at its position (a new group of that
// document alone when the page lacks it), then cuts the list to `per_page`.
std::vector<GroupedHit> pin_groups(std::vector<GroupedHit> groups,
                                   std::span<const PinnedHit> pins, const PinContext& ctx,
                                   std::span<const std::uint16_t> group_fields,
                                   bool group_missing_values, std::uint64_t per_page);

// Both placements with already resolved hits (used after a multi-segment merge): `resolved`
// parallels `pins`, nullopt entries are skipped. pin_groups' variant takes the key values of
// each resolved document.
std::vector<SearchHit> place_pinned_hits(std::vector<SearchHit> hits,
                                         std::span<const PinnedHit> pins,
                                         std::span<std::optional<SearchHit>> resolved,
                                         std::uint64_t per_page);
struct ResolvedPinnedGroup {
  SearchHit hit;
  boost::json::array key;
};
std::vector<GroupedHit> place_pinned_groups(std::vector<GroupedHit> groups,
                                            std::span<const PinnedHit> pins,
                                            std::span<std::optional<ResolvedPinnedGroup>> resolved,
                                            std::uint64_t per_page);

// The key values of a resolved pinned document; nullopt when it has no key.
std::optional<ResolvedPinnedGroup> resolve_pinned_group(std::string_view id, const PinContext& ctx,
                                                        std::span<const std::uint16_t> group_fields,
                                                        bool group_missing_values);

}  // namespace halvex::search
