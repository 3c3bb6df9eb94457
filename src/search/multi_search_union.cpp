// Pooling the answers of a union multi-search.
#include "search/multi_search_union.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

namespace halvex::search {
namespace {

// A non-negative JSON integer, else nullopt.
std::optional<std::uint64_t> non_negative(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  // Boost.JSON has separate kinds for signed and unsigned integers, so both are checked. A double
  // is refused even when it is whole, such as 3.0.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint64_t text_match_key(const boost::json::value& hit) {
  const auto* obj = hit.if_object();
  return obj != nullptr ? non_negative(obj->if_contains("text_match")).value_or(0) : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

void sort_hits_by_text_match(std::vector<boost::json::value>& hits) {
  // Stability keeps equal scores in the order of the searches, so successive pages cut the same
  // sequence.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const boost::json::value& a, const boost::json::value& b) {
                     return text_match_key(a) > text_match_key(b);
                   });
}

boost::json::object multi_search_union_answer(std::span<const boost::json::value> answers,
                                              std::uint64_t page, std::uint64_t per_page,
                                              std::uint64_t search_time_ms,
                                              std::optional<std::uint64_t> limit_hits) {
  std::uint64_t found = 0, out_of = 0;
  std::vector<boost::json::value> pool;
  boost::json::array request_params;
  for (const auto& answer : answers) {
    const auto* obj = answer.if_object();
    if (obj == nullptr) continue;
    found = saturating_add(found, non_negative(obj->if_contains("found")).value_or(0));
    out_of = saturating_add(out_of, non_negative(obj->if_contains("out_of")).value_or(0));
    if (const auto* hits = obj->if_contains("hits"); hits != nullptr && hits->is_array()) {
      for (const auto& hit : hits->get_array()) pool.push_back(hit);
    }
    if (const auto* params = obj->if_contains("request_params")) request_params.push_back(*params);
  }
  sort_hits_by_text_match(pool);
  // The cap follows the sort, so the weakest hits are dropped, and precedes the window, so no page
  // reaches past it. out_of is left as summed.
  if (limit_hits) {
    found = std::min(found, *limit_hits);
    // The size test keeps resize from growing the pool with null values.
    if (pool.size() > *limit_hits) pool.resize(static_cast<std::size_t>(*limit_hits));
  }

  const std::uint64_t index = page == 0 ? 0 : page - 1;
  // per_page is tested first to avoid dividing by zero.
  const std::uint64_t start =
      per_page != 0 && index > UINT64_MAX / per_page ? UINT64_MAX : index * per_page;
  boost::json::array window;
  // Comparing i - start avoids the overflow start + per_page could have. With 25 hits, page 3 of
  // 10 starts at 20 and takes five.
  for (std::uint64_t i = start; i < pool.size() && i - start < per_page; ++i) {
    window.push_back(std::move(pool[static_cast<std::size_t>(i)]));
  }

  boost::json::object out;
  out["found"] = found;
  out["hits"] = std::move(window);
  out["out_of"] = out_of;
  out["page"] = page;
  out["search_time_ms"] = search_time_ms;
  out["union_request_params"] = std::move(request_params);
  return out;
}

}  // namespace halvex::search
