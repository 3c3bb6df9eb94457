// parse_sort_by, parse_decay_expr and parse_text_match_type: tables of text -> clauses or
// message.
#include "search/sort_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/text_match_type.hpp"
#include "unit/search/test_schema.hpp"

namespace halvex::search {
namespace {

// One table row, used by both the sort and the decay tests. The expected text is compared whole,
// so a row fixes the kind of each clause, its order, its field id and the defaults that were
// filled in.
struct Case {
  std::string input;
  std::string expected;  // a clause-list description or "error: " + message
};

// Turns a parse into one comparable string. A success goes through describe(), which prints a
// schema field as its id, so `price` shows up as #2 of test_schema(). A refusal becomes its
// message, and its kind is checked on the way, so each refused row of the sort tables also asserts
// BadRequest.
std::string outcome(std::string_view text) {
  auto parsed = parse_sort_by(text, testing::test_schema());
  if (!parsed) {
    // EXPECT, not ASSERT: a fatal gtest assertion can only be used in a function returning void,
    // and the message is still wanted for the comparison.
    EXPECT_EQ(parsed.error().kind, ErrorKind::BadRequest);
    return "error: " + parsed.error().message;
  }
  return describe(*parsed);
}

// EXPECT lets the remaining rows run after a mismatch. The input is streamed because all rows fail
// at this same source line.
void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

TEST(ParseSortBy, ClauseKindsAndSplitting) {
  // Empty parts between commas are dropped, so `price:asc,,rating:desc,` gives two clauses. Commas
  // inside parentheses do not split, which keeps the decay and geo arguments together. In the
  // unmatched `)` row the whole text stays one clause and is cut at its last colon, hence the
  // field name `price:asc) , rating`. Geo keys are compared by their numbers, not their spelling:
  // `location(1, 2)` and `location(1,2)` are one key, `location(3, 2)` another. The last row shows
  // that a repeated key still has its order checked before it is dropped.
  run_table({
      {"", ""},
      {" , ,\t, ", ""},
      {"price:desc, _text_match:desc", "Field(#2):desc, TextMatch:desc"},
      {"price:asc,,rating:desc,", "Field(#2):asc, Field(#3):desc"},
      {"  price : desc  ", "Field(#2):desc"},
      {"_group_found:asc,_vector_distance:desc", "GroupFound:asc, VectorDistance:desc"},
      {"price(func: gauss, origin: 100, scale: 10):desc",
       "Decay(#2, gauss, origin 100, scale 10, offset 0, decay 0.5):desc"},
      {"location(48.85, 2.35):asc", "Geo(#5, 48.85, 2.35):asc"},
      {"places( -1.5 ,3e1 ):desc", "Geo(#6, -1.5, 30):desc"},
      {"$Products(price)):desc", "Join(Products.price):desc"},
      {"$Brands( name ):asc", "Join(Brands.name):asc"},
      // An unmatched ')' stops splitting until balanced again.
      {"price:asc) , rating:asc", "error: Sort field `price:asc) , rating` not found in schema."},
      {"\xE3\x80\x80price:asc\xC2\xA0", "Field(#2):asc"},  // Unicode blanks are trimmed
      // A key sorted by twice counts once, in its first order; other keys keep their places.
      {"price:asc,rating:desc,price:desc,price:asc", "Field(#2):asc, Field(#3):desc"},
      {"_text_match:desc,_text_match:asc", "TextMatch:desc"},
      {"location(1, 2):asc,location(1,2):desc,location(3, 2):asc",
       "Geo(#5, 1, 2):asc, Geo(#5, 3, 2):asc"},
      {"$Brands(name):asc,$Brands( name ):desc", "Join(Brands.name):asc"},
      {"price:asc,price:ASC", "error: Invalid sort order: `ASC`. Expected `asc` or `desc`."},
  });
}

TEST(ParseSortBy, Messages) {
  // One bad clause refuses the whole list, as in `price:asc, nope:desc`. Without a colon the spec
  // itself is invalid; with a colon and nothing after it, the order is. `_vector_distance` gets no
  // default order either. A name directly followed by `(` is read as geo when the field is a geo
  // field, even if the closing `)` is missing. In the row ending in \xC3\xA9 the last character is
  // two bytes long and must be quoted whole in the message.
  run_table({
      {"price:ASC", "error: Invalid sort order: `ASC`. Expected `asc` or `desc`."},
      {"price", "error: Invalid sort spec: `price`. Expected `field:asc` or `field:desc`."},
      {"price:", "error: Invalid sort order: ``. Expected `asc` or `desc`."},
      {":asc", "error: Sort field `` not found in schema."},
      {"nope:asc", "error: Sort field `nope` not found in schema."},
      {"stock:asc", "error: Field `stock` is not a sortable field."},
      {"title:desc", "error: Field `title` is not a sortable field."},
      {"price:asc, nope:desc", "error: Sort field `nope` not found in schema."},
      {"$Products:asc",
       "error: Invalid JOIN sort spec: `$Products`. Expected `$Collection(field)`."},
      {"$(price):asc",
       "error: Invalid JOIN sort spec: `$(price)`. Collection and field names cannot be empty."},
      {"$Products( ):asc",
       "error: Invalid JOIN sort spec: `$Products( )`. Collection and field names cannot be "
       "empty."},
      {"location(48.85):asc",
       "error: Geo sort `location(48.85)` expects exactly 2 arguments: lat, lng"},
      {"location(1, 2, 3):asc",
       "error: Geo sort `location(1, 2, 3)` expects exactly 2 arguments: lat, lng"},
      {"location(:asc", "error: Geo sort `location(` expects exactly 2 arguments: lat, lng"},
      {"location(1, 2\xC3\xA9:asc",
       "error: Geo sort `location(1, 2\xC3\xA9` expects exactly 2 arguments: lat, lng"},
      {"location(north, 2):asc", "error: Invalid latitude in geo sort: `north`"},
      {"location(1, ):asc", "error: Invalid longitude in geo sort: ``"},
      // A space before '(' keeps the name from being the geo field: decay parse.
      {"location (48.85, 2.35):asc",
       "error: Field `location` is not a sortable field (required for decay sort)."},
      {"nope(func: gauss):asc", "error: Decay sort field `nope` not found in schema."},
      {"stock(func: exp, origin: 1, scale: 1):asc",
       "error: Field `stock` is not a sortable field (required for decay sort)."},
      {"_vector_distance",
       "error: Invalid sort spec: `_vector_distance`. Expected `field:asc` "
       "or `field:desc`."},
  });
}

// describe() takes a SortSpec, so the bare decay is wrapped in one with a fixed ascending order.
// The `:asc` in the expected texts comes from here and not from the parsed input.
std::string decay_outcome(std::string_view text) {
  auto parsed = parse_decay_expr(text, testing::test_schema());
  if (!parsed) return "error: " + parsed.error().message;
  return describe(SortSpec{SortSpec::Decay{*parsed}, SortOrder::Asc});
}

TEST(ParseDecayExpr, ParametersAndMessages) {
  // Text after the closing `)` is ignored, and a parameter given twice takes its last value:
  // `func: exp` followed by `func: diff` gives diff. With both origin and func missing, origin is
  // the one reported. Origin and scale cover the full int64 range, so 9223372036854775807 parses
  // and one more is refused. Scale may be negative but not zero; decay accepts both ends, 0 and 1.
  // Unlike the clause list, a trailing comma here leaves an empty parameter, which is an error.
  // Parameter and function names are case-sensitive.
  const std::vector<Case> cases = {
      {"price(func: gauss, origin: 100, scale: 10)",
       "Decay(#2, gauss, origin 100, scale 10, offset 0, decay 0.5):asc"},
      {"rating( func:linear , origin:-5, scale:+3, offset: 2, decay: 0 ) trailing",
       "Decay(#3, linear, origin -5, scale 3, offset 2, decay 0):asc"},
      {"price(func: exp, origin: 1, scale: -2, decay: 1, func: diff)",
       "Decay(#2, diff, origin 1, scale -2, offset 0, decay 1):asc"},
      {"price(func: gauss, origin: 9223372036854775807, scale: -9223372036854775808)",
       "Decay(#2, gauss, origin 9223372036854775807, scale -9223372036854775808, offset 0, "
       "decay 0.5):asc"},
      {"price func: gauss", "error: Expected '(' in decay expression"},
      {"price(func: gauss", "error: Expected ')' in decay expression"},
      {"price)(func: gauss", "error: Expected ')' in decay expression"},
      {"price(func: gauss, origin: 100)",
       "error: Missing required param `scale` in decay expression"},
      {"price(origin: 1, scale: 1)", "error: Missing required param `func` in decay expression"},
      {"price(func: gauss, scale: 1)",
       "error: Missing required param `origin` in decay expression"},
      {"price(scale: 1)", "error: Missing required param `origin` in decay expression"},
      {"price(func: Gauss, origin: 1, scale: 1)", "error: Unknown decay function: `Gauss`"},
      {"price(func: exp, origin: 1, scale: 1, decay: 1.5)",
       "error: Decay must be between 0.0 and 1.0, got 1.5"},
      {"price(func: exp, origin: 1, scale: 1, decay: 2.0)",
       "error: Decay must be between 0.0 and 1.0, got 2"},
      {"price(func: exp, origin: 1, scale: 1, decay: -0.25)",
       "error: Decay must be between 0.0 and 1.0, got -0.25"},
      {"price(func: exp, origin: 1, scale: 1, decay: nan)",
       "error: Decay must be between 0.0 and 1.0, got NaN"},
      {"price(func: exp, origin: 1, scale: 1, decay: half)", "error: Invalid decay value: `half`"},
      {"price(func: exp, origin: 1, scale: 0)", "error: Decay scale must be non-zero"},
      {"price(func exp)", "error: Invalid decay param: `func exp`. Expected `key:value`."},
      {"price()", "error: Invalid decay param: ``. Expected `key:value`."},
      {"price(func: exp, origin: 1, scale: 1,)",
       "error: Invalid decay param: ``. Expected `key:value`."},
      {"price(func: exp, origin: 10.5, scale: 1)", "error: Invalid origin value: `10.5`"},
      {"price(func: exp, origin: -, scale: 1)", "error: Invalid origin value: `-`"},
      {"price(func: exp, origin: 1, scale: )", "error: Invalid scale value: ``"},
      {"price(func: exp, origin: 9223372036854775808, scale: 1)",
       "error: Invalid origin value: `9223372036854775808`"},
      {"price(func: exp, origin: 1, scale: 1, offset: 1e3)", "error: Invalid offset value: `1e3`"},
      {"price(func: exp, origin: 1, scale: 1, Scale: 2)", "error: Unknown decay param: `Scale`"},
  };
  for (const Case& c : cases) EXPECT_EQ(decay_outcome(c.input), c.expected) << c.input;
}

TEST(ParseSortBy, VectorDistanceNeedsVectorQuery) {
  // Parsing accepts the clause without knowing whether the request has a vector query. That rule
  // is held by check_vector_distance_clause, which the caller must run on the parsed clauses.
  const auto specs = parse_sort_by("_vector_distance:asc", testing::test_schema());
  // Fatal, because the next lines dereference the result.
  ASSERT_TRUE(specs);
  EXPECT_TRUE(check_vector_distance_clause(*specs, true));
  const auto status = check_vector_distance_clause(*specs, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "sort_by `_vector_distance` requires a `vector_query` parameter.");
}

TEST(ParseTextMatchType, ExactNamesOnly) {
  // An absent parameter falls back to max_score, while an empty string, in the loop below, is an
  // error.
  EXPECT_EQ(parse_text_match_type(std::nullopt), TextMatchType::MaxScore);
  EXPECT_EQ(parse_text_match_type("max_score"), TextMatchType::MaxScore);
  EXPECT_EQ(parse_text_match_type("max_weight"), TextMatchType::MaxWeight);
  EXPECT_EQ(parse_text_match_type("sum_score"), TextMatchType::SumScore);
  // Names are matched as they stand: no case folding, no trimming and no prefixes.
  for (const char* bad : {"MAX_SCORE", "", " max_score", "sum"}) {
    const auto r = parse_text_match_type(bad);
    // Stops here on an unexpected success, since error() is read next.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              fmt::format("Invalid text_match_type: `{}`. Expected `max_score`, `max_weight`, "
                          "or `sum_score`.",
                          bad));
  }
}

}  // namespace
}  // namespace halvex::search
