// FilterNode helpers: kinds, negation and AND-joining of separately parsed filters.
#include "filter/filter_node.hpp"

#include <gtest/gtest.h>

#include "filter/parser.hpp"
#include "unit/filter/test_fields.hpp"

namespace halvex::filter {
namespace {

// Meant for texts known to hold a filter. The result is unwrapped twice, once for the parse
// outcome and once for the optional tree.
FilterNode parsed(std::string_view text) {
  static const testing::TestFields fields;
  auto result = parse_filter(text, fields);
  EXPECT_TRUE(result && result->has_value()) << text;
  return std::move(**result);
}

TEST(FilterNode, KindsFollowTheFixedOrder) {
  // The kinds are pinned as numbers, so inserting or moving a kind ahead of one of these fails the
  // test.
  EXPECT_EQ(static_cast<int>(parsed("a:=1").kind()), 0);
  EXPECT_EQ(static_cast<int>(parsed("a:!=1").kind()), 1);
  EXPECT_EQ(static_cast<int>(parsed("n:[1..2]").kind()), 8);
  EXPECT_EQ(static_cast<int>(parsed("loc:(1, 2, 3, 4)").kind()), 11);
  EXPECT_EQ(static_cast<int>(parsed("a:!=[1]").kind()), 14);
  EXPECT_EQ(static_cast<int>(parsed("$c(a:=1)").kind()), 16);
  EXPECT_EQ(filter_kind_name(FilterKind::NestedAnd), "NestedAnd");
}

TEST(FilterNode, AndAllJoinsParsedTreesNotTexts) {
  // Joining nothing gives no filter at all, as opposed to an empty And.
  EXPECT_FALSE(and_all({}).has_value());

  std::vector<FilterNode> one;
  one.push_back(parsed("a:=1 || b:=2"));
  // A single part comes back as it was, without an And around it.
  EXPECT_EQ(describe(*and_all(std::move(one))), "Or[Eq(#11, 1), Eq(#12, 2)]");

  // A scoped key's filter joined to a request filter keeps the request's || inside.
  std::vector<FilterNode> parts;
  parts.push_back(parsed("a:=1 || b:=2"));
  parts.push_back(parsed("c:=3"));
  // The Or stays one child of the And, so a document with a = 1 still needs c = 3.
  EXPECT_EQ(describe(*and_all(std::move(parts))), "And[Or[Eq(#11, 1), Eq(#12, 2)], Eq(#13, 3)]");

  // Negation wraps the equality in a Not and does not rewrite it as a not-equal leaf.
  EXPECT_EQ(describe(make_not(parsed("x:=y"))), "Not(Eq(#14, \"y\"))");
}

}  // namespace
}  // namespace halvex::filter
