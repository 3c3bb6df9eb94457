// facet_by, max_facet_values and facet_query.
#include "search/facet_by.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "schema/schema_def.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

using detail::trim_white_space;

// Letters and numbers of any script, '_' and '-'.
bool is_collection_char(UChar32 c) {
  if (c == '_' || c == '-') return true;
  // U8_NEXT reports ill-formed UTF-8 as a negative code point, so a broken byte ends the
  // collection name.
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  // The alphabetic property leaves out digits, so the three number categories are tested
  // separately; they also let in characters such as a superscript two.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void parse_reference(std::string_view entry, std::vector<ReferenceFacet>& out) {
  // entry[0] == '$'
  const auto* s = reinterpret_cast<const std::uint8_t*>(entry.data());
  const auto length = static_cast<std::int32_t>(entry.size());
  std::int32_t i = 1;
  while (i < length) {
    std::int32_t next = i;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    // The character is decoded into next and i moves only once it is accepted, so after the loop i
    // rests on the first byte that is not part of the name.
    if (!is_collection_char(c)) break;
    i = next;
  }
  const std::string_view collection = entry.substr(1, static_cast<std::size_t>(i - 1));
  // A '$' entry without a '(' right after the name adds no pair, and the caller does not treat
  // that as an error.
  if (i >= length || entry[static_cast<std::size_t>(i)] != '(') return;
  // The list runs to the matching ')' (nested ones counted), or to the end of the text.
  const std::size_t list_start = static_cast<std::size_t>(i) + 1;
  std::size_t list_end = entry.size();
  int depth = 1;
  for (std::size_t p = list_start; p < entry.size(); ++p) {
    if (entry[p] == '(') {
      ++depth;
    } else if (entry[p] == ')' && --depth == 0) {
      list_end = p;
      break;
    }
  }
  std::string_view list = entry.substr(list_start, list_end - list_start);
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view name = trim_white_space(list.substr(0, comma));
    // Empty names are skipped: "$brands(name, , country)" gives the pairs brands/name and
    // brands/country.
    if (!name.empty()) out.push_back({std::string(collection), std::string(name)});
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<FacetBy> parse_facet_by(std::string_view text, const schema::Schema& schema) {
  FacetBy out;
  auto take = [&](std::string_view raw) -> Status {
    const std::string_view entry = trim_white_space(raw);
    if (entry.empty()) return {};
    if (entry.front() == '$') {
      // Pairs before this index come from earlier entries and are already distinct, so only the
      // new tail needs checking.
      const std::size_t before = out.references.size();
      parse_reference(entry, out.references);
      // A pair named twice is counted once.
      for (std::size_t i = before; i < out.references.size();) {
        // The search always succeeds, at the latest at element i itself. An earlier match means
        // that i is a repeat; erasing it moves the next pair into slot i, which is why i advances
        // only in the other branch.
        const auto first = std::ranges::find(out.references, out.references[i]);
        if (first != out.references.begin() + static_cast<std::ptrdiff_t>(i)) {
          out.references.erase(out.references.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          const ReferenceFacet& pair = out.references[i];
          // References and plain fields share one names list, so it keeps the order of the request
          // across both kinds. order_facets_as_named later matches field_name against these
          // strings, so the "$collection.field" form must agree with the name the counts carry.
          out.names.push_back("$" + pair.collection + "." + pair.field);
          ++i;
        }
      }
      return {};
    }
    const auto id = schema.field_id(entry);
    if (!id) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Facet field `{}` not found in schema.", entry));
    }
    if (!schema.fields[*id].facet) {
      return fail(ErrorKind::BadRequest,
                  fmt::format("Field `{}` does not have faceting enabled.", entry));
    }
    // A field named twice is counted once, under its first name.
    if (std::ranges::none_of(out.fields,
                             [&](const index::FacetField& f) { return f.field_id == *id; })) {
      out.fields.push_back(index::FacetField{*id, std::string(entry)});
      out.names.emplace_back(entry);
    }
    return {};
  };
  // Commas split only outside parentheses: "a,$b(c,d),e" gives the three entries "a", "$b(c,d)"
  // and "e". The depth never goes below 0, so "a),b" is still split at its comma.
  int depth = 0;  // a stray ')' does not count
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      depth = std::max(depth - 1, 0);
    } else if (text[i] == ',' && depth == 0) {
      if (auto s = take(text.substr(start, i - start)); !s) return std::unexpected(s.error());
      start = i + 1;
    }
  }
  // The text after the last comma has no comma to trigger it and is taken here. An empty text
  // passes through as one empty entry and gives an empty FacetBy, not an error.
  if (auto s = take(text.substr(start)); !s) return std::unexpected(s.error());
  return out;
}

void order_facets_as_named(std::vector<index::FacetCounts>& counts, const FacetBy& facet_by) {
  if (counts.size() < 2) return;
  const auto rank = [&](const index::FacetCounts& c) {
    // A name that is not found ranks as names.size(), behind every named one, and the stable sort
    // keeps such facets in their given order. With names brand, size, the counts size, x, brand
    // become brand, size, x.
    return static_cast<std::size_t>(std::ranges::find(facet_by.names, c.field_name) -
                                    facet_by.names.begin());
  };
  std::ranges::stable_sort(counts, [&](const index::FacetCounts& a, const index::FacetCounts& b) {
    return rank(a) < rank(b);
  });
}

std::size_t effective_max_facet_values(std::optional<std::uint64_t> requested) {
  if (!requested) return 10;
  // Out-of-range requests are pulled to the nearest bound, not refused: 0 becomes 1 and 5000
  // becomes 1000.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*requested, 1, 1000));
}

std::size_t segment_max_facet_values(const SearchRequest& request) {
  // The flag takes precedence over any max_facet_values in the request, so no value is cut at
  // segment level.
  if (request.uncut_facet_values) return std::numeric_limits<std::size_t>::max();
  return effective_max_facet_values(request.max_facet_values);
}

std::optional<index::FacetQuery> parse_facet_query(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Only the first ':' separates, so "brand: a:b" asks for "a:b" in the field "brand". Text
  // without a colon counts as no facet query at all.
  const std::size_t colon = text->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return index::FacetQuery{std::string(trim_white_space(text->substr(0, colon))),
                           std::string(trim_white_space(text->substr(colon + 1)))};
}

}  // namespace halvex::search
