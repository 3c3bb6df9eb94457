// Building the engine's request from the search parameters.
#include "search/request_building.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "filter/parser.hpp"

namespace halvex::search {
namespace {

// The ranges follow Unicode's White_Space property, so the zero-width space U+200B, one past the
// end of 0x2000..0x200A, is not white space here and survives trimming.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length in bytes of the white-space character at the front of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  // The lead byte gives the length of the UTF-8 sequence. A stray continuation byte (0x80 to 0xBF)
  // falls through to 1 and is then refused below, as is a sequence cut short by the end of the
  // text; both count as no space, which ends the trimming.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || s.size() < len) return 0;
  // The mask keeps the payload bits of the lead byte, and each later byte adds six. For E3 80 80
  // the length is 3, the mask is 0xFF >> 4 = 0x0F, and the value grows from 3 to 0xC0 to 0x3000,
  // the ideographic space.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return is_unicode_space(cp) ? len : 0;
}

// Length in bytes of the white-space character at the back of `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  // Walks back over at most four bytes, the longest UTF-8 sequence, to find where the last
  // character starts.
  for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The character found must reach exactly to the end of the text. For the bytes 20 80 the walk
    // stops at the space with len 2, but leading_space gives 1, so nothing is trimmed.
    return leading_space(s.substr(s.size() - len)) == len ? len : 0;
  }
  return 0;
}

// Returns a view into the caller's text, with no copy. Both loops end because the helpers return 0
// on an empty view, so text of nothing but white space becomes empty.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// The lower bound is fixed at 1, so 0 becomes 1. `hi` must be at least 1, since std::clamp is
// undefined when its bounds cross.
std::uint64_t clamp_range(std::uint64_t v, std::uint64_t hi) { return std::clamp<std::uint64_t>(v, 1, hi); }

}  // namespace

// A text with n commas gives n + 1 pieces: "a, b," gives "a", "b" and "", and an empty text gives
// one empty piece, not an empty list.
std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma left, substr(0, npos) takes the whole rest, so the last piece needs no case
    // of its own. The piece is copied into a string and does not depend on `text` afterwards.
    out.emplace_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// per_page has to be settled before page, because an offset is turned into a page by dividing by
// it.
SearchRequest build_search_request(const SearchParams& p) {
  SearchRequest r;
  r.q = p.q;
  r.query_by = split_comma_list(p.query_by);
  // The size before splitting and trimming is kept because check_param_lengths can no longer work
  // it out from the trimmed names.
  r.query_by_sent = p.query_by.size();
  // `limit` wins over `per_page` when both are given. The clamp to 1..250 also keeps the division
  // in the next step away from zero.
  r.per_page = clamp_range(p.limit.value_or(p.per_page), max_per_page);
  // An offset wins over `page` and selects the page it falls in, not a window starting at it:
  // offset 45 with 20 per page gives 45 / 20 + 1 = page 3, which starts at hit 40.
  r.page = clamp_range(p.offset ? *p.offset / r.per_page + 1 : p.page, max_page);
  r.filter_curated_hits = p.filter_curated_hits.value_or(false);
  // From here on the parameters are carried over as they came; the size limits on some of them are
  // applied separately, by check_param_lengths.
  r.query_by_weights = p.query_by_weights;
  r.filter_by = p.filter_by;
  r.sort_by = p.sort_by;
  r.facet_by = p.facet_by;
  r.facet_query = p.facet_query;
  r.max_facet_values = p.max_facet_values;
  r.facet_sample_percent = p.facet_sample_percent;
  r.facet_sample_threshold = p.facet_sample_threshold;
  r.facet_return_parent = p.facet_return_parent;
  r.group_by = p.group_by;
  r.group_limit = p.group_limit;
  r.group_missing_values = p.group_missing_values;
  r.text_match_type = p.text_match_type;
  r.num_typos = p.num_typos;
  r.typo_tokens_threshold = p.typo_tokens_threshold;
  r.min_len_1typo = p.min_len_1typo;
  r.min_len_2typo = p.min_len_2typo;
  r.synonym_num_typos = p.synonym_num_typos;
  r.drop_tokens_threshold = p.drop_tokens_threshold;
  r.drop_tokens_mode = p.drop_tokens_mode;
  r.prefix = p.prefix;
  r.infix = p.infix;
  r.max_extra_prefix = p.max_extra_prefix;
  r.max_extra_suffix = p.max_extra_suffix;
  r.split_join_tokens = p.split_join_tokens;
  r.enable_typos_for_numerical_tokens = p.enable_typos_for_numerical_tokens;
  r.enable_typos_for_alpha_numerical_tokens = p.enable_typos_for_alpha_numerical_tokens;
  r.prioritize_exact_match = p.prioritize_exact_match;
  r.max_candidates = p.max_candidates;
  r.exhaustive_search = p.exhaustive_search;
  r.search_cutoff_ms = p.search_cutoff_ms;
  r.validate_field_names = p.validate_field_names;
  r.enable_synonyms = p.enable_synonyms;
  r.synonym_sets = p.synonym_sets;
  r.stopwords = p.stopwords;
  r.hidden_hits = p.hidden_hits;
  r.pinned_hits = p.pinned_hits;
  r.vector_query = p.vector_query;
  r.limit_hits = p.limit_hits;
  r.highlight_fields = p.highlight_fields;
  r.highlight_full_fields = p.highlight_full_fields;
  r.highlight_start_tag = p.highlight_start_tag;
  r.highlight_end_tag = p.highlight_end_tag;
  r.highlight_affix_num_tokens = p.highlight_affix_num_tokens;
  r.snippet_threshold = p.snippet_threshold;
  return r;
}

// The limit is inclusive: a length equal to `max` passes.
Status check_param_length(std::string_view name, std::size_t length, std::size_t max) {
  if (length <= max) return {};
  return fail(ErrorKind::BadRequest,
              fmt::format("`{}` is {} characters, exceeding the maximum of {}.", name, length, max));
}

// Checks run in a fixed order, q first, then the table, then group_limit, and the first failure is
// returned, so a request that breaks several limits reports just one.
Status check_param_lengths(const SearchRequest& request) {
  struct Limit {
    std::string_view name;
    const std::optional<std::string>* text;  // null: query_by
    std::size_t max;
  };
  if (auto st = check_param_length("q", request.q.size(), 4096); !st) return st;
  // query_by arrives split and trimmed: its cap counts the bytes sent (the white space around
  // its names included), or those of the list joined again when it was made here.
  std::size_t query_by = request.query_by.empty() ? 0 : request.query_by.size() - 1;
  for (const std::string& field : request.query_by) query_by += field.size();
  // The larger count decides: "title , body" was sent as 12 bytes but joins to 10, so 12 is
  // checked. A request made without a sent size still has its joined size checked.
  query_by = std::max(query_by, request.query_by_sent);
  const Limit limits[] = {
      {"query_by", nullptr, max_field_list_length},
      {"filter_by", &request.filter_by, 4096},
      {"sort_by", &request.sort_by, 2048},
      {"facet_by", &request.facet_by, 2048},
      {"query_by_weights", &request.query_by_weights, max_field_list_length},
      {"infix", &request.infix, max_field_list_length},
      {"group_by", &request.group_by, max_field_list_length},
      {"facet_return_parent", &request.facet_return_parent, max_field_list_length},
      {"highlight_fields", &request.highlight_fields, max_field_list_length},
      {"highlight_full_fields", &request.highlight_full_fields, max_field_list_length},
  };
  for (const auto& limit : limits) {
    // An absent parameter counts as length 0 and so passes.
    const std::size_t length =
        limit.text == nullptr ? query_by : (*limit.text ? (*limit.text)->size() : 0);
    if (auto st = check_param_length(limit.name, length, limit.max); !st) return st;
  }
  if (request.group_limit && *request.group_limit > max_group_limit) {
    return fail(ErrorKind::BadRequest,
                fmt::format("`group_limit` is {}, exceeding the maximum of {}.",
                            *request.group_limit, max_group_limit));
  }
  return {};
}

namespace {

// Hits before the requested page, saturating instead of wrapping.
std::uint64_t hits_before_page(const SearchRequest& request) {
  // Page 0 is treated like page 1, so the subtraction cannot wrap.
  const std::uint64_t page_index = request.page == 0 ? 0 : request.page - 1;
  // Dividing first shows whether the product would overflow. per_page can be 0 here once
  // apply_scoped_key_params has emptied a page, hence the test before the division; the result is
  // then 0.
  return request.per_page != 0 && page_index > UINT64_MAX / request.per_page
             ? UINT64_MAX
             : page_index * request.per_page;
}

}  // namespace

// Needs the final page and per_page, so it belongs after build_search_request. With a limit of 40
// and 20 per page, page 3 starts at 40 and is emptied, while page 2 starts at 20 and is left
// alone.
void apply_scoped_key_params(SearchRequest& request, const ScopedRestrictions& key) {
  if (key.filter_by) {
    // The key's filter goes to the front because parse_and_join takes the first `key_filters`
    // entries as the key's own. Appending it, or leaving the count unchanged, would have it parsed
    // against the wrong schema.
    request.added_filters.insert(request.added_filters.begin(), *key.filter_by);
    ++request.key_filters;
  }
  // A page that starts at or past the key's limit is empty: the engine does no hit work for
  // per_page 0. Other pages keep their size so their window stays where it is; the hits past
  // the limit are cut after the search.
  if (key.limit_hits && *key.limit_hits <= hits_before_page(request)) request.per_page = 0;
}

void apply_scoped_key_answer(SearchResponse& response, const SearchRequest& request,
                             const ScopedRestrictions& key) {
  if (!key.limit_hits) return;
  const std::uint64_t limit = *key.limit_hits;
  response.found = std::min(response.found, limit);
  if (response.kind == SearchResponse::Kind::Grouped) {
    // The limit counts hits across the groups of every page from the first: each group keeps
    // what is left of it, and groups past it go (every group shows at least one hit, so no
    // more than `limit` groups can be reached).
    response.found_docs = std::min(response.found_docs, limit);
    // Tested before subtracting, as an unsigned difference would wrap when earlier pages have
    // already used up the limit.
    std::uint64_t room = limit > response.hits_before_page ? limit - response.hits_before_page : 0;
    std::size_t kept = 0;
    for (GroupedHit& g : response.grouped_hits) {
      if (room == 0) break;
      // With limit 10, 6 hits before the page and groups of 3, 3 and 2 hits, room starts at 4: the
      // first group keeps 3, the second is cut to 1, and the third is dropped, leaving `kept` at
      // 2.
      if (g.hits.size() > room) g.hits.resize(static_cast<std::size_t>(room));
      room -= g.hits.size();
      ++kept;
    }
    response.grouped_hits.resize(kept);
    return;
  }
  // Ungrouped pages have a fixed size, so the hits before them follow from the request. With limit
  // 50, page 3 of 20 starts after 40 hits and keeps at most 10.
  const std::uint64_t before = hits_before_page(request);
  const std::uint64_t room = limit > before ? limit - before : 0;
  if (response.hits.size() > room) response.hits.resize(room);
}

// A null `key` means no scoped key. The two lists are joined as text with a comma, without
// removing names that appear in both.
std::optional<std::string> joined_exclude_fields(const std::optional<std::string>& request_list,
                                                 const ScopedRestrictions* key) {
  if (!key || !key->exclude_fields) return request_list;
  if (!request_list) return key->exclude_fields;
  return *request_list + "," + *key->exclude_fields;
}

boost::json::object request_params_json(std::string_view collection_name,
                                        const SearchRequest& r) {
  // The map sorts the names, and the object filled from it at the end keeps insertion order, so
  // the assignments below may stand in any order.
  std::map<std::string, boost::json::value> m;
  m["collection_name"] = collection_name;
  m["q"] = r.q;
  m["page"] = r.page;
  m["per_page"] = r.per_page;
  // Rebuilt from the trimmed names, so "title , body" is echoed as "title,body".
  std::string query_by;
  for (std::size_t i = 0; i < r.query_by.size(); ++i) {
    if (i) query_by += ',';
    query_by += r.query_by[i];
  }
  m["query_by"] = query_by;
  // The test comes before m[key], which would otherwise create a null member for an absent
  // parameter.
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) m[key] = *v;
  };
  auto count = [&](const char* key, const std::optional<std::uint64_t>& v) {
    if (v) m[key] = *v;
  };
  if (!r.added_filters.empty()) {
    // The filter the search applies: every part in parentheses, joined with AND.
    std::string shown;
    auto part = [&](const std::string& f) {
      if (!shown.empty()) shown += " && ";
      shown += '(';
      shown += f;
      shown += ')';
    };
    for (const auto& f : r.added_filters) part(f);
    if (r.filter_by) part(*r.filter_by);
    // A lone added filter is shown bare. Otherwise the parts are wrapped: "a:1" added to a
    // request's "b:2" shows as "(a:1) && (b:2)", and the parentheses keep an OR inside one part
    // from reading across to the next.
    m["filter_by"] = r.added_filters.size() == 1 && !r.filter_by ? r.added_filters[0] : shown;
  } else {
    text("filter_by", r.filter_by);
  }
  text("sort_by", r.sort_by);
  text("facet_by", r.facet_by);
  text("group_by", r.group_by);
  count("group_limit", r.group_limit);
  text("highlight_fields", r.highlight_fields);
  text("highlight_start_tag", r.highlight_start_tag);
  text("highlight_end_tag", r.highlight_end_tag);
  count("highlight_affix_num_tokens", r.highlight_affix_num_tokens);
  text("text_match_type", r.text_match_type);
  count("num_typos", r.num_typos);
  count("typo_tokens_threshold", r.typo_tokens_threshold);
  if (r.prefix) m["prefix"] = *r.prefix;
  text("vector_query", r.vector_query);
  count("max_facet_values", r.max_facet_values);
  text("facet_query", r.facet_query);
  text("stopwords", r.stopwords);
  text("synonym_sets", r.synonym_sets);
  text("query_by_weights", r.query_by_weights);
  text("pinned_hits", r.pinned_hits);
  text("hidden_hits", r.hidden_hits);
  count("limit_hits", r.limit_hits);
  boost::json::object out;
  for (auto& [k, v] : m) out.emplace(k, std::move(v));
  return out;
}

// The text is not parsed: a `$` at any position gives true, and empty text gives false.
bool has_reference_include(std::string_view text) {
  return text.find('$') != std::string_view::npos;
}

}  // namespace halvex::search
