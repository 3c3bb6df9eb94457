// parse_filter against a prepared Schema.
#include <gtest/gtest.h>

#include "filter/parser.hpp"
#include "schema/schema_def.hpp"

namespace halvex::filter {
namespace {

// Builds a small schema and checks that parse_filter turns field names into field positions and
// fits literals to the field's type. The `#n` in the expected descriptions is the index in the
// list here, so reordering the fields changes the table below.
schema::Schema make_schema() {
  using T = schema::FieldType;
  schema::Schema s;
  s.name = "products";
  for (auto [name, type] : {std::pair{"title", T::String},
                            {"price", T::Float64},
                            {"stock", T::Int32},
                            {"loc", T::GeoPoint},
                            {"v.size", T::Int32Array},
                            {"stock", T::Int64}}) {
    schema::FieldDef f;
    f.name = name;
    f.type = type;
    s.fields.push_back(std::move(f));
  }
  s.prepare();
  return s;
}

TEST(ParseFilterWithSchema, ResolvesNamesIdsAndTypes) {
  const schema::Schema s = make_schema();
  struct Case {
    const char* input;
    const char* expected;
  };
  // An integer is below 2.5 exactly when it is below 3, hence Lt(#5, 3). The nested filter joins
  // `v` and `size` into the field name `v.size`, number 4.
  const Case cases[] = {
      {"title:red car", "StrMatch(#0, \"red car\")"},
      {"price:>=5", "Ge(#1, 5.0)"},
      // a repeated name resolves to its last field, an Int64 here
      {"stock:<2.5", "Lt(#5, 3)"},
      {"loc:(1, 2, 3, 4)", "GeoBox(#3, 1, 2, 3, 4)"},
      {"v:(size:=3)", "NestedAnd[#4=3]"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_filter(c.input, s);
    ASSERT_TRUE(parsed && parsed->has_value()) << c.input;
    EXPECT_EQ(describe(**parsed), c.expected) << c.input;
  }
  // Field names are case-sensitive: `title` exists, `Title` does not.
  auto unknown = parse_filter("Title:=x", s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown field `Title` in filter expression.");
}

}  // namespace
}  // namespace halvex::filter
