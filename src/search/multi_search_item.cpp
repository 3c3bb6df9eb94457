// The multi-search item and request records: one member table serves the three readers and
// the JSON form.
#include "search/multi_search_item.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <boost/json.hpp>
#include <type_traits>
#include <variant>

#include "common/record_reader.hpp"

namespace halvex::search {
namespace {

using Item = MultiSearchItem;
using Member = std::variant<std::string Item::*, std::optional<std::string> Item::*,
                            std::optional<std::uint64_t> Item::*, std::optional<bool> Item::*>;

// One row of the member table. The alternative held by the pointer carries the member's type, so
// std::visit can choose the matching reader or writer for each of the four types.
struct ItemEntry {
  std::string_view key;
  Member member;
};

// A row's index here is the index that read_item gets from the shape and that
// multi_search_item_key returns, so the rows must keep the order of the literals in
// build_item_shape. A row too many does not compile, but a row too few does: the last entry would
// then hold an empty key and a null member pointer.
const std::array<ItemEntry, multi_search_item_member_count> kItem{{
    {"collection", &Item::collection},
    {"q", &Item::q},
    {"query_by", &Item::query_by},
    {"filter_by", &Item::filter_by},
    {"sort_by", &Item::sort_by},
    {"facet_by", &Item::facet_by},
    {"per_page", &Item::per_page},
    {"page", &Item::page},
    {"highlight_fields", &Item::highlight_fields},
    {"group_by", &Item::group_by},
    {"group_limit", &Item::group_limit},
    {"group_missing_values", &Item::group_missing_values},
    {"text_match_type", &Item::text_match_type},
    {"stopwords", &Item::stopwords},
    {"synonym_sets", &Item::synonym_sets},
    {"preset", &Item::preset},
    {"num_typos", &Item::num_typos},
    {"typo_tokens_threshold", &Item::typo_tokens_threshold},
    {"prefix", &Item::prefix},
    {"vector_query", &Item::vector_query},
    {"max_facet_values", &Item::max_facet_values},
    {"facet_query", &Item::facet_query},
    {"highlight_start_tag", &Item::highlight_start_tag},
    {"highlight_end_tag", &Item::highlight_end_tag},
    {"highlight_affix_num_tokens", &Item::highlight_affix_num_tokens},
    {"include_fields", &Item::include_fields},
    {"exclude_fields", &Item::exclude_fields},
    {"query_by_weights", &Item::query_by_weights},
    {"pinned_hits", &Item::pinned_hits},
    {"hidden_hits", &Item::hidden_hits},
    {"offset", &Item::offset},
    {"limit_hits", &Item::limit_hits},
    {"min_len_1typo", &Item::min_len_1typo},
    {"min_len_2typo", &Item::min_len_2typo},
    {"drop_tokens_threshold", &Item::drop_tokens_threshold},
    {"drop_tokens_mode", &Item::drop_tokens_mode},
    {"split_join_tokens", &Item::split_join_tokens},
    {"enable_typos_for_numerical_tokens", &Item::enable_typos_for_numerical_tokens},
    {"enable_typos_for_alpha_numerical_tokens", &Item::enable_typos_for_alpha_numerical_tokens},
    {"synonym_num_typos", &Item::synonym_num_typos},
    {"highlight_full_fields", &Item::highlight_full_fields},
    {"snippet_threshold", &Item::snippet_threshold},
    {"exhaustive_search", &Item::exhaustive_search},
    {"search_cutoff_ms", &Item::search_cutoff_ms},
    {"max_candidates", &Item::max_candidates},
    {"prioritize_exact_match", &Item::prioritize_exact_match},
    {"facet_sample_percent", &Item::facet_sample_percent},
    {"facet_sample_threshold", &Item::facet_sample_threshold},
    {"facet_return_parent", &Item::facet_return_parent},
    {"validate_field_names", &Item::validate_field_names},
    {"enable_synonyms", &Item::enable_synonyms},
    {"infix", &Item::infix},
    {"max_extra_prefix", &Item::max_extra_prefix},
    {"max_extra_suffix", &Item::max_extra_suffix},
    {"enable_overrides", &Item::enable_overrides},
    {"enable_curations", &Item::enable_curations},
    {"curation_tags", &Item::curation_tags},
    {"filter_curated_hits", &Item::filter_curated_hits},
}};

// The keys of kItem again, as the shape wants them (literals); every member is required in
// array form ("invalid length N, expected struct MultiSearchItem with 58 elements").
common::RecordShape build_item_shape() {
  // This list is matched to kItem by position alone: per_page is index 6 in both. Were two keys of
  // the same type swapped here only, each value would land in the other's member with no error.
  common::RecordShape s("MultiSearchItem",
                        {"collection",
                         "q",
                         "query_by",
                         "filter_by",
                         "sort_by",
                         "facet_by",
                         "per_page",
                         "page",
                         "highlight_fields",
                         "group_by",
                         "group_limit",
                         "group_missing_values",
                         "text_match_type",
                         "stopwords",
                         "synonym_sets",
                         "preset",
                         "num_typos",
                         "typo_tokens_threshold",
                         "prefix",
                         "vector_query",
                         "max_facet_values",
                         "facet_query",
                         "highlight_start_tag",
                         "highlight_end_tag",
                         "highlight_affix_num_tokens",
                         "include_fields",
                         "exclude_fields",
                         "query_by_weights",
                         "pinned_hits",
                         "hidden_hits",
                         "offset",
                         "limit_hits",
                         "min_len_1typo",
                         "min_len_2typo",
                         "drop_tokens_threshold",
                         "drop_tokens_mode",
                         "split_join_tokens",
                         "enable_typos_for_numerical_tokens",
                         "enable_typos_for_alpha_numerical_tokens",
                         "synonym_num_typos",
                         "highlight_full_fields",
                         "snippet_threshold",
                         "exhaustive_search",
                         "search_cutoff_ms",
                         "max_candidates",
                         "prioritize_exact_match",
                         "facet_sample_percent",
                         "facet_sample_threshold",
                         "facet_return_parent",
                         "validate_field_names",
                         "enable_synonyms",
                         "infix",
                         "max_extra_prefix",
                         "max_extra_suffix",
                         "enable_overrides",
                         "enable_curations",
                         "curation_tags",
                         "filter_curated_hits"},
                        {}, true);
  return s;
}

// Built once, on first use; initialization of a local static is thread-safe. read_item and
// multi_search_item_key both take their indexes from this one object, so JSON bodies and query
// strings recognize the same keys.
const common::RecordShape& shape_of_item() {
  static const common::RecordShape shape = build_item_shape();
  return shape;
}

// Values are stored straight into `out` as the members are met. After an error `out` may therefore
// be half filled, and each caller drops it instead of passing it on.
Status read_item(common::JsonCursor& cursor, MultiSearchItem& out) {
  return cursor.read_record(shape_of_item(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    // The lambda is instantiated once per pointer type in Member, and the row found by index
    // decides at run time which instance runs.
    return std::visit(
        [&](auto member) -> Status {
          auto& field = out.*member;
          using Field = std::remove_reference_t<decltype(field)>;
          // `q` is the one plain string in the table; a string member that can be absent takes the
          // next branch.
          if constexpr (std::is_same_v<Field, std::string>) {
            return m.read_string(field);
          } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
            return m.read_opt_string(field);
          } else if constexpr (std::is_same_v<Field, std::optional<bool>>) {
            return m.read_opt_bool(field);
          } else {
            // What remains is the optional 64-bit count. A new type added to Member would also
            // land here unless it is given a branch of its own above.
            return m.read_opt_usize(field);
          }
        },
        kItem[i].member);
  });
}

// The order of these entries fixes the case numbers in read_request: 0 is searches, 1 is preset
// and 2 is union. A new entry goes at the end, or the cases there must be renumbered.
const common::RecordShape& request_shape() {
  static const common::RecordShape shape(
      "MultiSearchRequest", {{"searches", true, true}, {"preset", false, true}, {"union"}});
  return shape;
}

Status read_request(common::JsonCursor& cursor, MultiSearchRequest& out) {
  return cursor.read_record(request_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
          // Each element starts from a fresh item, so a member set by one search cannot carry over
          // into the next.
          MultiSearchItem item;
          // The return comes before the push, so `searches` only ever holds items that were read
          // to their end.
          if (auto st = read_item(e, item); !st) return st;
          out.searches.push_back(std::move(item));
          return {};
        });
      case 1:
        return m.read_opt_string(out.preset);
      default:
        // Index 2, the last entry of request_shape. It is the default case so that every path
        // through the lambda returns a value.
        return m.read_bool(out.union_);
    }
  });
}

}  // namespace

// The search goes through the shape, not kItem; since both list the keys in the same order, the
// result can index kItem directly.
std::optional<std::size_t> multi_search_item_key(std::string_view key) {
  const int i = shape_of_item().find(key);
  if (i < 0) return std::nullopt;
  return static_cast<std::size_t>(i);
}

Result<MultiSearchItem> multi_search_item_from_json(std::string_view text) {
  MultiSearchItem item;
  auto st = common::read_json_text(text, common::kRequestText,
                                   [&](common::JsonCursor& c) { return read_item(c, item); });
  // The status only carries the error, so it is moved into the Result and the partly read item is
  // discarded.
  if (!st) return std::unexpected(std::move(st.error()));
  return item;
}

// Runs the same read_item over a value that is already parsed. merge_search_defaults relies on
// this to hold defaults to the same member types as a request.
Result<MultiSearchItem> multi_search_item_from_value(const boost::json::value& value) {
  MultiSearchItem item;
  auto st = common::read_json_value(value, common::kValueInput,
                                    [&](common::JsonCursor& c) { return read_item(c, item); });
  if (!st) return std::unexpected(std::move(st.error()));
  return item;
}

Result<MultiSearchRequest> multi_search_request_from_json(std::string_view text) {
  MultiSearchRequest request;
  auto st = common::read_json_text(text, common::kRequestText,
                                   [&](common::JsonCursor& c) { return read_request(c, request); });
  if (!st) return std::unexpected(std::move(st.error()));
  return request;
}

// Splits the string by hand and converts each value by its member's type, as query values are all
// text. With "q=a&x=1&q=b", q becomes "a", x is skipped as unknown, and the second q ends the read
// with the error "duplicate field `q`".
std::expected<MultiSearchItem, std::string> multi_search_item_from_query(std::string_view query) {
  MultiSearchItem item;
  // One bit per member, set by index after the key is decoded, so two spellings that decode to the
  // same key count as duplicates.
  std::bitset<multi_search_item_member_count> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The rest is advanced before any `continue` below, otherwise a skipped piece would be read
    // again for ever. Without another '&' the rest becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Doubled, leading or trailing separators, as in "a=1&&b=2", give empty pieces that carry no
    // member.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Decoding follows the split, so an encoded separator inside a key or value does not divide
    // it. Only the first '=' splits the piece: "filter_by=a:=b" has the key filter_by and the
    // value a:=b.
    const std::string key = form_decode(piece.substr(0, eq));
    const auto index = multi_search_item_key(key);
    // Unknown keys leave before the duplicate check, so one may be repeated without an error.
    if (!index) continue;
    if (seen.test(*index)) return std::unexpected("duplicate field `" + key + "`");
    seen.set(*index);
    // A piece without '=' reads as an empty value: "q" means the same as "q=".
    const std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    // The visitor returns nothing, so a failed conversion is reported through this string. Empty
    // text stands for success.
    std::string error;
    std::visit(
        [&](auto member) {
          auto& field = item.*member;
          using Field = std::remove_reference_t<decltype(field)>;
          if constexpr (std::is_same_v<Field, std::string> ||
                        std::is_same_v<Field, std::optional<std::string>>) {
            // An empty value still engages an optional string, so "preset=" gives an empty text
            // and not an absent member. merge_search_defaults treats both as missing.
            field = value;
          } else if constexpr (std::is_same_v<Field, std::optional<bool>>) {
            auto flag = read_query_flag(value);
            if (!flag) {
              error = flag.error();
            } else {
              field = *flag;
            }
          } else {
            auto count = read_query_count(value);
            if (!count) {
              error = count.error();
            } else {
              field = *count;
            }
          }
        },
        kItem[*index].member);
    // The key is put in front because the value readers are given only the value and cannot name
    // the member.
    if (!error.empty()) return std::unexpected(key + ": " + error);
  }
  return item;
}

boost::json::object multi_search_item_to_json(const MultiSearchItem& item) {
  boost::json::object out;
  out.reserve(kItem.size());
  for (const auto& entry : kItem) {
    // Starts as null and stays null when the optional is empty, which is how an absent member
    // still gets its key in the object.
    boost::json::value v;
    std::visit(
        [&](auto member) {
          const auto& field = item.*member;
          using Field = std::remove_cvref_t<decltype(field)>;
          // The plain string has to be tested first: the `if (field)` below needs a type that
          // converts to bool, which std::string does not.
          if constexpr (std::is_same_v<Field, std::string>) {
            v = field;
          } else if (field) {
            v = *field;
          }
        },
        entry.member);
    out.emplace(entry.key, std::move(v));
  }
  return out;
}

// Works on the item's JSON form, so the merge needs no code per member. An item with q "shoes" and
// no per_page, given the defaults q "boots" and per_page 20, ends with q "shoes" and per_page 20.
void merge_search_defaults(MultiSearchItem& item, const boost::json::object& defaults) {
  boost::json::value merged = multi_search_item_to_json(item);
  boost::json::object& obj = merged.get_object();
  std::vector<std::string_view> keys;
  keys.reserve(defaults.size());
  // The views point into `defaults`, which is not changed here, so they stay valid through the
  // sort and the loop.
  for (const auto& kv : defaults) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (std::string_view key : keys) {
    auto* have = obj.if_contains(key);
    // A null pointer means the key is no member of the item. False and 0 count as present, so a
    // search that sets prefix to false keeps it whatever the defaults say.
    const bool missing =
        have == nullptr || have->is_null() || (have->is_string() && have->get_string().empty());
    // The insertion may move the object's storage, so `have` must not be used after this line.
    if (missing) obj[key] = defaults.at(key);
  }
  // The item is replaced only after the whole merged object was read, so a single default of the
  // wrong type discards all of them, not just itself.
  if (auto read = multi_search_item_from_value(merged)) item = std::move(*read);
}

// Copied by hand rather than through kItem, so a member added to the table needs a line here as
// well. `collection` is not passed on.
SearchParams multi_search_item_params(const MultiSearchItem& i) {
  SearchParams p;
  p.q = i.q;
  p.query_by = i.query_by.value_or("");
  p.filter_by = i.filter_by;
  p.sort_by = i.sort_by;
  p.facet_by = i.facet_by;
  // value_or replaces only an absent value; an explicit 0 goes through as 0. Defaults must be
  // merged into the item before this point, because afterwards an absent per_page cannot be told
  // from a 10 that was sent.
  p.per_page = i.per_page.value_or(10);
  p.page = i.page.value_or(1);
  p.highlight_fields = i.highlight_fields;
  p.group_by = i.group_by;
  p.group_limit = i.group_limit;
  p.group_missing_values = i.group_missing_values;
  p.text_match_type = i.text_match_type;
  p.stopwords = i.stopwords;
  p.synonym_sets = i.synonym_sets;
  p.preset = i.preset;
  p.num_typos = i.num_typos;
  p.typo_tokens_threshold = i.typo_tokens_threshold;
  p.prefix = i.prefix;
  p.vector_query = i.vector_query;
  p.max_facet_values = i.max_facet_values;
  p.facet_query = i.facet_query;
  p.highlight_start_tag = i.highlight_start_tag;
  p.highlight_end_tag = i.highlight_end_tag;
  p.highlight_affix_num_tokens = i.highlight_affix_num_tokens;
  p.include_fields = i.include_fields;
  p.exclude_fields = i.exclude_fields;
  p.query_by_weights = i.query_by_weights;
  p.pinned_hits = i.pinned_hits;
  p.hidden_hits = i.hidden_hits;
  p.offset = i.offset;
  p.limit_hits = i.limit_hits;
  p.min_len_1typo = i.min_len_1typo;
  p.min_len_2typo = i.min_len_2typo;
  p.drop_tokens_threshold = i.drop_tokens_threshold;
  p.drop_tokens_mode = i.drop_tokens_mode;
  p.split_join_tokens = i.split_join_tokens;
  p.enable_typos_for_numerical_tokens = i.enable_typos_for_numerical_tokens;
  p.enable_typos_for_alpha_numerical_tokens = i.enable_typos_for_alpha_numerical_tokens;
  p.synonym_num_typos = i.synonym_num_typos;
  p.highlight_full_fields = i.highlight_full_fields;
  p.snippet_threshold = i.snippet_threshold;
  p.exhaustive_search = i.exhaustive_search;
  p.search_cutoff_ms = i.search_cutoff_ms;
  p.max_candidates = i.max_candidates;
  p.prioritize_exact_match = i.prioritize_exact_match;
  p.facet_sample_percent = i.facet_sample_percent;
  p.facet_sample_threshold = i.facet_sample_threshold;
  p.facet_return_parent = i.facet_return_parent;
  p.validate_field_names = i.validate_field_names;
  p.enable_synonyms = i.enable_synonyms;
  p.infix = i.infix;
  p.max_extra_prefix = i.max_extra_prefix;
  p.max_extra_suffix = i.max_extra_suffix;
  p.enable_overrides = i.enable_overrides;
  p.enable_curations = i.enable_curations;
  p.curation_tags = i.curation_tags;
  p.filter_curated_hits = i.filter_curated_hits;
  return p;
}

}  // namespace halvex::search
