// The strict query-string reader of the search endpoint.
#include "search/search_params.hpp"

#include <array>
#include <bitset>
#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/utf8.hpp"

namespace halvex::search {
namespace {

using Member = std::variant<std::string SearchParams::*, std::uint64_t SearchParams::*,
                            std::optional<std::string> SearchParams::*,
                            std::optional<std::uint64_t> SearchParams::*,
                            std::optional<bool> SearchParams::*>;

// Ties one parameter name to the field it fills. The variant alternative held by a row decides
// which reader its value goes through, so a field of a new type needs an alternative in Member and
// a matching branch in search_params_from_query.
struct ParamEntry {
  std::string_view key;
  Member member;
};

// A row's position doubles as its bit in the reader's `seen` set, and query_by must stay at
// position 1, where the reader looks for it. search_param_count has to equal the number of rows:
// more rows do not compile, and fewer leave trailing rows with an empty key and a null member
// pointer, which a piece such as "=x" would match.
const std::array<ParamEntry, search_param_count> kParams{{
    {"q", &SearchParams::q},
    {"query_by", &SearchParams::query_by},
    {"filter_by", &SearchParams::filter_by},
    {"sort_by", &SearchParams::sort_by},
    {"facet_by", &SearchParams::facet_by},
    {"per_page", &SearchParams::per_page},
    {"page", &SearchParams::page},
    {"highlight_fields", &SearchParams::highlight_fields},
    {"group_by", &SearchParams::group_by},
    {"group_limit", &SearchParams::group_limit},
    {"group_missing_values", &SearchParams::group_missing_values},
    {"text_match_type", &SearchParams::text_match_type},
    {"stopwords", &SearchParams::stopwords},
    {"synonym_sets", &SearchParams::synonym_sets},
    {"preset", &SearchParams::preset},
    {"num_typos", &SearchParams::num_typos},
    {"typo_tokens_threshold", &SearchParams::typo_tokens_threshold},
    {"prefix", &SearchParams::prefix},
    {"vector_query", &SearchParams::vector_query},
    {"max_facet_values", &SearchParams::max_facet_values},
    {"facet_query", &SearchParams::facet_query},
    {"highlight_start_tag", &SearchParams::highlight_start_tag},
    {"highlight_end_tag", &SearchParams::highlight_end_tag},
    {"highlight_affix_num_tokens", &SearchParams::highlight_affix_num_tokens},
    {"include_fields", &SearchParams::include_fields},
    {"exclude_fields", &SearchParams::exclude_fields},
    {"query_by_weights", &SearchParams::query_by_weights},
    {"pinned_hits", &SearchParams::pinned_hits},
    {"hidden_hits", &SearchParams::hidden_hits},
    {"offset", &SearchParams::offset},
    {"limit_hits", &SearchParams::limit_hits},
    {"drop_tokens_threshold", &SearchParams::drop_tokens_threshold},
    {"drop_tokens_mode", &SearchParams::drop_tokens_mode},
    {"min_len_1typo", &SearchParams::min_len_1typo},
    {"min_len_2typo", &SearchParams::min_len_2typo},
    {"split_join_tokens", &SearchParams::split_join_tokens},
    {"enable_typos_for_numerical_tokens", &SearchParams::enable_typos_for_numerical_tokens},
    {"enable_typos_for_alpha_numerical_tokens", &SearchParams::enable_typos_for_alpha_numerical_tokens},
    {"synonym_num_typos", &SearchParams::synonym_num_typos},
    {"highlight_full_fields", &SearchParams::highlight_full_fields},
    {"snippet_threshold", &SearchParams::snippet_threshold},
    {"prioritize_exact_match", &SearchParams::prioritize_exact_match},
    {"exhaustive_search", &SearchParams::exhaustive_search},
    {"search_cutoff_ms", &SearchParams::search_cutoff_ms},
    {"max_candidates", &SearchParams::max_candidates},
    {"facet_sample_percent", &SearchParams::facet_sample_percent},
    {"facet_sample_threshold", &SearchParams::facet_sample_threshold},
    {"facet_return_parent", &SearchParams::facet_return_parent},
    {"use_cache", &SearchParams::use_cache},
    {"cache_ttl", &SearchParams::cache_ttl},
    {"validate_field_names", &SearchParams::validate_field_names},
    {"enable_synonyms", &SearchParams::enable_synonyms},
    {"infix", &SearchParams::infix},
    {"max_extra_prefix", &SearchParams::max_extra_prefix},
    {"max_extra_suffix", &SearchParams::max_extra_suffix},
    {"limit", &SearchParams::limit},
    {"synonym_prefix", &SearchParams::synonym_prefix},
    {"pre_segmented_query", &SearchParams::pre_segmented_query},
    {"enable_analytics", &SearchParams::enable_analytics},
    {"facet_strategy", &SearchParams::facet_strategy},
    {"prioritize_token_position", &SearchParams::prioritize_token_position},
    {"prioritize_num_matching_fields", &SearchParams::prioritize_num_matching_fields},
    {"max_filter_by_candidates", &SearchParams::max_filter_by_candidates},
    {"enable_lazy_filter", &SearchParams::enable_lazy_filter},
    {"enable_overrides", &SearchParams::enable_overrides},
    {"enable_curations", &SearchParams::enable_curations},
    {"curation_tags", &SearchParams::curation_tags},
    {"conversation", &SearchParams::conversation},
    {"conversation_model_id", &SearchParams::conversation_model_id},
    {"conversation_id", &SearchParams::conversation_id},
    {"conversation_stream", &SearchParams::conversation_stream},
    {"nl_query", &SearchParams::nl_query},
    {"nl_model_id", &SearchParams::nl_model_id},
    {"filter_curated_hits", &SearchParams::filter_curated_hits},
    {"enable_highlight_v1", &SearchParams::enable_highlight_v1},
    {"remote_embedding_timeout_ms", &SearchParams::remote_embedding_timeout_ms},
    {"remote_embedding_num_tries", &SearchParams::remote_embedding_num_tries},
}};

// Accepts both letter cases. -1 marks a character that is no hex digit, so callers test for >= 0
// before they use the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Checks the sign and the digits by hand, since std::from_chars takes no leading "+" and stops at
// the first foreign character. "+5" and "007" read as 5 and 7; "-1", "+" and "++5" are invalid
// digits. In a query string the sign has to arrive as "%2B", because form_decode turns a bare "+"
// into a space.
std::expected<std::uint64_t, std::string> read_query_count(std::string_view v) {
  if (v.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = v;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Only digits are left here, so overflow is the one failure possible: 18446744073709551615 is
  // read, 18446744073709551616 is refused.
  if (ec == std::errc::result_out_of_range || ptr != digits.data() + digits.size()) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  return out;
}

// The empty text is an error too, so a key sent without "=", such as "prefix" alone, is refused
// rather than read as true.
std::expected<bool, std::string> read_query_flag(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

// Decodes to raw bytes first and repairs UTF-8 over the whole result last, since one character can
// span several escapes: "%C3%A9" gives two bytes that are valid only together. A "%" without two
// hex digits behind it is kept as it stands, so "100%" survives.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The step of two passes the digits; the loop's
      // own step passes the "%".
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return common::utf8_lossy(bytes);
}

std::optional<std::size_t> search_params_key(std::string_view key) {
  for (std::size_t i = 0; i < kParams.size(); ++i) {
    if (kParams[i].key == key) return i;
  }
  return std::nullopt;
}

// Splits on "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays part of its
// key or value, and "filter_by=a=b" has the value "a=b". Pieces are read from left to right and
// the first error ends the reading.
std::expected<SearchParams, std::string> search_params_from_query(std::string_view query) {
  SearchParams params;
  std::bitset<search_param_count> seen;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The last piece needs its own case: npos + 1 wraps to 0, and substr(0) would hand back the
    // same query for ever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string key = form_decode(piece.substr(0, eq));
    const auto index = search_params_key(key);
    // Unknown keys leave before the duplicate check, so they may repeat freely.
    if (!index) continue;
    if (seen.test(*index)) return std::unexpected("duplicate field `" + key + "`");
    seen.set(*index);
    const std::string value =
        eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
    // An empty `error` means success, which holds because both readers return non-empty texts on
    // failure.
    std::string error;
    // The lambda is compiled once per member type. Its last branch takes both the plain and the
    // optional counts, as assigning a number works for either.
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(params.*member)>;
          if constexpr (std::is_same_v<Field, std::string> ||
                        std::is_same_v<Field, std::optional<std::string>>) {
            params.*member = value;
          } else if constexpr (std::is_same_v<Field, std::optional<bool>>) {
            auto flag = read_query_flag(value);
            if (flag) params.*member = *flag; else error = flag.error();
          } else {
            auto count = read_query_count(value);
            if (count) params.*member = *count; else error = count.error();
          }
        },
        kParams[*index].member);
    if (!error.empty()) return std::unexpected(key + ": " + error);
  }
  // Bit 1 is query_by's row in kParams. "query_by=" passes, since the key was seen; a missing q is
  // no error and leaves q empty.
  if (!seen.test(1)) return std::unexpected(std::string("missing field `query_by`"));
  return params;
}

}  // namespace halvex::search
