// parse_sort_by: splitting `sort_by` into clauses and classifying each.
#include "search/sort_parser.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "schema/schema_def.hpp"
#include "search/decay.hpp"
#include "search/sort_parser_text.hpp"

namespace halvex::search {
namespace {

using detail::trim_white_space;

// Turns a `sort_by` text into SortSpec clauses checked against the schema. parse_sort_by splits
// the text and hands each piece to parse_clause, which cuts off the order and leaves the rest to
// parse_key; that picks the kind of key, with parse_join and parse_geo for two of the forms. The
// helpers fill the caller's spec in place and return a Status, so the first error travels up
// unchanged. check_vector_distance_clause works on the finished list, because parsing does not
// know whether the search has a vector query.
std::unexpected<Error> bad(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

// Clause texts: commas split only at parenthesis depth 0 (an unmatched ')' goes negative
// and stops splitting until balanced again). The last piece is kept even when empty.
std::vector<std::string_view> split_clauses(std::string_view text) {
  std::vector<std::string_view> out;
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      // In "location(1, 2):asc,price:desc" the first comma is at depth 1 and stays in its clause;
      // the second, at depth 0, ends it.
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Expects the leading '$' that parse_key has tested for. The names are stored as text and not
// looked up, since `schema` is not passed in here.
Status parse_join(std::string_view field_part, SortSpec::Key& key) {
  const std::string_view rest = field_part.substr(1);
  const std::size_t open = rest.find('(');
  if (open == std::string_view::npos) {
    return bad(
        fmt::format("Invalid JOIN sort spec: `{}`. Expected `$Collection(field)`.", field_part));
  }
  const std::string_view collection = rest.substr(0, open);
  std::string_view field = rest.substr(open + 1);
  while (!field.empty() && field.back() == ')') field.remove_suffix(1);
  // Trimming follows the removal of the parentheses, so "$Products( price )" gives "price".
  field = trim_white_space(field);
  if (collection.empty() || field.empty()) {
    return bad(fmt::format(
        "Invalid JOIN sort spec: `{}`. Collection and field names cannot be empty.", field_part));
  }
  key.emplace<SortSpec::Join>(std::string(collection), std::string(field));
  return {};
}

// `open` is the index of the first '(' in `field_part`, and the caller has already resolved
// `field_id` to a geo field.
Status parse_geo(std::string_view field_part, std::size_t open, std::uint16_t field_id,
                 SortSpec::Key& key) {
  auto arg_count_error = [&] {
    return bad(fmt::format("Geo sort `{}` expects exactly 2 arguments: lat, lng", field_part));
  };
  // The last character stands for the closing parenthesis; it must be a single byte that
  // lies after the '(' for an argument text to exist.
  if (open + 1 >= field_part.size() || static_cast<unsigned char>(field_part.back()) >= 0x80) {
    return arg_count_error();
  }
  // The 2 leaves out both parentheses: "location(48.85, 2.35)" has 21 bytes and `open` 8, so 11
  // bytes remain. The check above keeps the subtraction from wrapping.
  std::string_view args = field_part.substr(open + 1, field_part.size() - open - 2);
  const std::size_t comma = args.find(',');
  // Exactly one comma may occur, so a missing or a third argument gives the same count error.
  if (comma == std::string_view::npos || args.find(',', comma + 1) != std::string_view::npos) {
    return arg_count_error();
  }
  const std::string_view lat_text = trim_white_space(args.substr(0, comma));
  const std::string_view lng_text = trim_white_space(args.substr(comma + 1));
  const auto lat = detail::parse_decimal_f64(lat_text);
  if (!lat) return bad(fmt::format("Invalid latitude in geo sort: `{}`", lat_text));
  const auto lng = detail::parse_decimal_f64(lng_text);
  if (!lng) return bad(fmt::format("Invalid longitude in geo sort: `{}`", lng_text));
  key.emplace<SortSpec::Geo>(field_id, *lat, *lng);
  return {};
}

// The order of the tests decides: the '$' prefix and the reserved names come before any schema
// lookup, so they win over a field of the same name.
Status parse_key(std::string_view field_part, const schema::Schema& schema, SortSpec::Key& key) {
  if (field_part.starts_with('$')) return parse_join(field_part, key);
  if (field_part == "_text_match") return key.emplace<SortSpec::TextMatch>(), Status{};
  if (field_part == "_group_found") return key.emplace<SortSpec::GroupFound>(), Status{};
  if (field_part == "_vector_distance") return key.emplace<SortSpec::VectorDistance>(), Status{};
  if (const std::size_t open = field_part.find('('); open != std::string_view::npos) {
    // The name is untrimmed: "location (1, 2)" is not a geo clause.
    const auto id = schema.field_id(field_part.substr(0, open));
    // An unknown name or a field of another type falls through to the decay parser, whose error is
    // then the one reported.
    if (id) {
      const auto code = schema.fields[*id].type.code;
      if (code == schema::FieldType::GeoPoint || code == schema::FieldType::GeoPointArray) {
        return parse_geo(field_part, open, *id, key);
      }
    }
    auto expr = parse_decay_expr(field_part, schema);
    if (!expr) return std::unexpected(std::move(expr.error()));
    key.emplace<SortSpec::Decay>(*expr);
    return {};
  }
  const auto id = schema.field_id(field_part);
  if (!id) return bad(fmt::format("Sort field `{}` not found in schema.", field_part));
  // Only a plain field clause reaches this test; geo and decay clauses have returned above.
  if (!schema.fields[*id].sort) {
    return bad(fmt::format("Field `{}` is not a sortable field.", field_part));
  }
  key.emplace<SortSpec::Field>(*id);
  return {};
}

Status parse_clause(std::string_view clause, const schema::Schema& schema, SortSpec& spec) {
  // The last colon separates the order, because a decay clause has colons inside its parentheses:
  // "price(func: gauss, origin: 100, scale: 10):desc" splits before "desc". If the order is left
  // out there, "10)" is read as the order and rejected.
  const std::size_t colon = clause.rfind(':');
  if (colon == std::string_view::npos) {
    return bad(
        fmt::format("Invalid sort spec: `{}`. Expected `field:asc` or `field:desc`.", clause));
  }
  const std::string_view order_text = trim_white_space(clause.substr(colon + 1));
  // The comparison is exact, so "ASC" is an error.
  if (order_text == "asc") {
    spec.order = SortOrder::Asc;
  } else if (order_text == "desc") {
    spec.order = SortOrder::Desc;
  } else {
    return bad(fmt::format("Invalid sort order: `{}`. Expected `asc` or `desc`.", order_text));
  }
  return parse_key(trim_white_space(clause.substr(0, colon)), schema, spec.key);
}

}  // namespace

Result<std::vector<SortSpec>> parse_sort_by(std::string_view text, const schema::Schema& schema) {
  std::vector<SortSpec> specs;
  for (const std::string_view raw : split_clauses(text)) {
    const std::string_view clause = trim_white_space(raw);
    // Blank pieces come from blank text or from doubled and trailing commas, and are not errors.
    if (clause.empty()) continue;
    // The clause is parsed straight into the list's last element; on failure the whole list is
    // discarded with the return.
    SortSpec& spec = specs.emplace_back();
    if (auto status = parse_clause(clause, schema, spec); !status) {
      return std::unexpected(std::move(status.error()));
    }
    // A key sorted by twice (in either order) counts once: after its first clause its values
    // are equal, so a later clause never decides.
    if (std::any_of(specs.begin(), specs.end() - 1,
                    [&](const SortSpec& earlier) { return earlier.key == spec.key; })) {
      // The drop comes after parsing, so a repeated key must still be well formed:
      // "price:asc,price:desc" keeps only the ascending clause, while "price:asc,price:up" fails.
      // `spec` dangles from here on.
      specs.pop_back();
    }
  }
  return specs;
}

// Looks at the clause's position nowhere: a single `_vector_distance` clause anywhere in the list
// is enough to fail.
Status check_vector_distance_clause(std::span<const SortSpec> specs, bool has_vector_query) {
  if (has_vector_query) return {};
  for (const SortSpec& s : specs) {
    if (s.as<SortSpec::VectorDistance>()) {
      return bad("sort_by `_vector_distance` requires a `vector_query` parameter.");
    }
  }
  return {};
}

}  // namespace halvex::search
