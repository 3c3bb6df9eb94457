// parse_facet_by, max_facet_values and facet_query.
#include "search/facet_by.hpp"

#include <gtest/gtest.h>

#include "unit/search/test_schema.hpp"

namespace halvex::search {
namespace {

// "name#id, ..." then "| $coll.field, ..." or "error: " + message.
std::string outcome(std::string_view text) {
  // The field id is part of the text, so a case also checks that a name resolved to the right
  // schema field. Each failure must be a BadRequest, whatever its message.
  auto parsed = parse_facet_by(text, testing::test_schema());
  if (!parsed) {
    EXPECT_EQ(parsed.error().kind, ErrorKind::BadRequest);
    return "error: " + parsed.error().message;
  }
  std::string out;
  for (const auto& f : parsed->fields) out += f.name + "#" + std::to_string(f.field_id) + " ";
  out += "|";
  for (const auto& r : parsed->references) out += " $" + r.collection + "." + r.field;
  return out;
}

TEST(ParseFacetBy, EntriesAndMessages) {
  struct Case {
    std::string input, expected;
  };
  // Commas inside parentheses do not split entries, but within a reference each comma splits
  // fields, even in nested parentheses: `(x, y)` yields `(x` and `y)`. A reference without its
  // closing parenthesis is still read, and one without a field list adds nothing and raises no
  // error.
  const Case cases[] = {
      {"", "|"},
      {"category, brand", "category#8 brand#7 |"},
      {"category, , brand,", "category#8 brand#7 |"},
      // A field or pair named twice is counted once, where first named.
      {"brand,brand", "brand#7 |"},
      {"brand, category ,brand,category", "brand#7 category#8 |"},
      {"$Brands(name, name),brand,$Brands(country, name)",
       "brand#7 | $Brands.name $Brands.country"},
      {"brand,brand,nope", "error: Facet field `nope` not found in schema."},
      {"category,$Brands(name, country)", "category#8 | $Brands.name $Brands.country"},
      {"$Brands( name ,, (x, y) ), brand", "brand#7 | $Brands.name $Brands.(x $Brands.y)"},
      {"$Marques_é-2(nom", "| $Marques_é-2.nom"},
      {"$Brands", "|"},
      {"$Brands name(x)", "|"},
      {"variants.color", "variants.color#10 |"},
      {"color", "error: Field `color` does not have faceting enabled."},
      {"category, nope", "error: Facet field `nope` not found in schema."},
      // A stray ')' does not keep later commas from splitting.
      {"brand) , category", "error: Facet field `brand)` not found in schema."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(FacetParameters, MaxValuesAndQuery) {
  // An absent value means 10; a given one is held between 1 and 1000.
  EXPECT_EQ(effective_max_facet_values(std::nullopt), 10u);
  EXPECT_EQ(effective_max_facet_values(0), 1u);
  EXPECT_EQ(effective_max_facet_values(250), 250u);
  EXPECT_EQ(effective_max_facet_values(5000), 1000u);
  EXPECT_FALSE(parse_facet_query(std::nullopt));
  // Without a colon there is no field name, so the whole query is dropped.
  EXPECT_FALSE(parse_facet_query("brand nik"));
  // The split is at the first colon, so later ones stay in the text, and both sides are trimmed.
  const auto q = parse_facet_query(" brand : nik:e ");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->field_name, "brand");
  EXPECT_EQ(q->text, "nik:e");
}

}  // namespace
}  // namespace halvex::search
