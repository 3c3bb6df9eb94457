// parse_filter: parsed trees (by their descriptions) and error messages, case by case.
#include "filter/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "unit/filter/test_fields.hpp"

namespace halvex::filter {
namespace {

// Parses filter texts against a fixed set of fields and compares a one-line rendering of the
// result with the expected text. outcome does the parsing and folds tree, no filter and error into
// one string, and run_table applies it to rows for filters sent by the request. Later tests call
// outcome with another source, to check that error messages then reveal nothing of the filter, or
// visit the tree directly where the description does not show what they need. Expected trees name
// fields by number, so they depend on the order in which the test fields are declared.
struct Case {
  const char* input;
  const char* expected;  // a tree description, "<none>", or "error: " + message
};

std::string outcome(std::string_view text, FilterSource source = FilterSource::Request) {
  // Static, so the fields are built once and shared by all calls; the parser only reads them.
  static const testing::TestFields fields;
  auto parsed = parse_filter(text, fields, source);
  if (!parsed) {
    // Checked here so that each failing row also pins the error kind. It has to be EXPECT: the
    // ASSERT macros return without a value, which a function returning a string cannot do.
    EXPECT_EQ(parsed.error().kind, ErrorKind::BadRequest);
    return "error: " + parsed.error().message;
  }
  if (!parsed->has_value()) return "<none>";
  return describe(**parsed);
}

void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << "input: " << c.input;
}

// Field ids: title 0, tags 1, n 2, count 3, price 4, flag 5, loc 6, locs 7, code 8, star 9,
// ints 10, a 11, b 12, c 13, x 14, variants.color 15, variants.size 16, variants.price 17,
// vec 18, counts 19.

TEST(ParseFilter, BlankTextIsNoFilter) {
  // Blank text succeeds with an empty optional, so a caller can tell it from an error. Unicode
  // spaces count as blank just as ASCII ones do.
  run_table({
      {"", "<none>"},
      {"   \t\n", "<none>"},
      {"\xE3\x80\x80\xC2\xA0", "<none>"},  // ideographic space, no-break space
  });
}

TEST(ParseFilter, PrecedenceAndFlattening) {
  // `&&` binds tighter than `||`. Flattening is one-sided: a left operand that already has the
  // same kind takes in the next one, so `(a || b) || c` gives one Or of three, while `a || (b ||
  // c)` keeps the inner Or as a child. Parentheses leave no node of their own, so `((a:=1))` is a
  // plain Eq.
  run_table({
      {"a:=1 || b:=2 && c:=3", "Or[Eq(#11, 1), And[Eq(#12, 2), Eq(#13, 3)]]"},
      {"a:=1 && b:=2 || c:=3", "Or[And[Eq(#11, 1), Eq(#12, 2)], Eq(#13, 3)]"},
      {"(a:=1 || b:=2) || c:=3", "Or[Eq(#11, 1), Eq(#12, 2), Eq(#13, 3)]"},
      {"a:=1 || (b:=2 || c:=3)", "Or[Eq(#11, 1), Or[Eq(#12, 2), Eq(#13, 3)]]"},
      {"(a:=1 && b:=2) && c:=3", "And[Eq(#11, 1), Eq(#12, 2), Eq(#13, 3)]"},
      {"a:=1 && (b:=2 && c:=3)", "And[Eq(#11, 1), And[Eq(#12, 2), Eq(#13, 3)]]"},
      {"a:=1 || b:=2 || c:=3", "Or[Eq(#11, 1), Eq(#12, 2), Eq(#13, 3)]"},
      {"(a:=1 && b:=2) || c:=3", "Or[And[Eq(#11, 1), Eq(#12, 2)], Eq(#13, 3)]"},
      {"((a:=1))", "Eq(#11, 1)"},
      {"price:>10 && (x:=acme || tags:[red, blue])",
       "And[Gt(#4, 10.0), Or[Eq(#14, \"acme\"), Or[StrMatch(#1, \"red\"), StrMatch(#1, "
       "\"blue\")]]]"},
  });
}

// The same operator gives different nodes by field type. `:` is a StrMatch on string fields but an
// Eq on numeric ones, and `:` with a list becomes an Or of StrMatch or an InList. Literals are
// typed before the field is considered, which is why `code:007` matches the text `7`, not `007`.
// As the flattening rule also applies to the Or made from a list, `tags:[red] || tags:[blue]` puts
// the second Or inside the first.
TEST(ParseFilter, ValueForms) {
  // Integer literals become floats on the price field, in lists and ranges too, but stay integers
  // on vec and inside a nested AND. A geo box is stored as lower corner, then upper corner,
  // whichever corners were written: (10, 20, 0, 5) and (0, 20, 10, 5) both give 0, 5, 10, 20. A
  // JOIN is not resolved against these fields: its tokens are written back with single spaces, so
  // unknown names such as `nope` pass.
  run_table({
      // equality and its lists
      {"n:=5", "Eq(#2, 5)"},
      {"n:5", "Eq(#2, 5)"},
      {"n:=[1, 2]", "InList(#2, [1, 2])"},
      {"n:=ALL[1, 2]", "AllOf(#2, [1, 2])"},
      {"n:!=5", "NotEq(#2, 5)"},
      {"n:!=[1, 2]", "Not(InList(#2, [1, 2]))"},
      {"n:[1, 2]", "InList(#2, [1, 2])"},
      // comparisons and ranges
      {"n:>5", "Gt(#2, 5)"},
      {"n:>=5", "Ge(#2, 5)"},
      {"n:<-5", "Lt(#2, -5)"},
      {"n:<=5", "Le(#2, 5)"},
      {"n:[1..5]", "Range(#2, 1, 5)"},
      {"n:[10 ..20]", "Range(#2, 10, 20)"},
      // words on string fields
      {"title:new york", "StrMatch(#0, \"new york\")"},
      {"title:=new york", "Eq(#0, \"new york\")"},
      {"title:=\"new\" york", "Eq(#0, \"new york\")"},
      {"title:!=new york", "NotEq(#0, \"new york\")"},
      {"star:foo", "StrMatch(#9, \"foo\")"},
      {"tags:[red, dark blue]", "Or[StrMatch(#1, \"red\"), StrMatch(#1, \"dark blue\")]"},
      {"tags:[red]", "Or[StrMatch(#1, \"red\")]"},
      {"tags:[red] || tags:[blue]", "Or[StrMatch(#1, \"red\"), Or[StrMatch(#1, \"blue\")]]"},
      {"tags:[a..z]", "Range(#1, \"a\", \"z\")"},
      {"code:007", "StrMatch(#8, \"7\")"},
      {"code:=007", "Eq(#8, 7)"},
      {"code:1.50", "StrMatch(#8, \"1.5\")"},
      {"x:=1 y", "Eq(#14, \"1 y\")"},
      // literal typing is independent of quoting
      {"x:=\"123\"", "Eq(#14, 123)"},
      {"flag:=true", "Eq(#5, true)"},
      {"flag:='false'", "Eq(#5, false)"},
      {"flag:=True", "Eq(#5, \"True\")"},
      {"x:=\"ALL\"", "Eq(#14, \"ALL\")"},
      {"x:=\"it's\"", "Eq(#14, \"it's\")"},
      {"x:='say \"hi\"'", "Eq(#14, \"say \\\"hi\\\"\")"},
      {"x:=`a && b`", "Eq(#14, \"a && b\")"},
      {"x:=\"open ended", "Eq(#14, \"open ended\")"},
      {"x:=\"", "Eq(#14, \"\")"},
      {"x:=a.b-c_d", "Eq(#14, \"a.b-c_d\")"},
      {"x:=\xC3\xA9t\xC3\xA9", "Eq(#14, \"\xC3\xA9t\xC3\xA9\")"},
      // a float field takes integer literals as floats, everywhere
      {"price:5", "Eq(#4, 5.0)"},
      {"price:=5", "Eq(#4, 5.0)"},
      {"price:!=5", "NotEq(#4, 5.0)"},
      {"price:>5", "Gt(#4, 5.0)"},
      {"price:<=-1", "Le(#4, -1.0)"},
      {"price:[1..5]", "Range(#4, 1.0, 5.0)"},
      {"price:[1, 2.5]", "InList(#4, [1.0, 2.5])"},
      {"price:=[1]", "InList(#4, [1.0])"},
      {"price:=ALL[1]", "AllOf(#4, [1.0])"},
      {"price:!=[1]", "Not(InList(#4, [1.0]))"},
      {"vec:=1", "Eq(#18, 1)"},
      // geo
      {"loc:(48.85, 2.35, 1 mi)", "GeoRadius(#6, 48.85, 2.35, 1.60934)"},
      {"loc:(48.85, 2.35, 3 km)", "GeoRadius(#6, 48.85, 2.35, 3)"},
      {"locs:(-1, -2, 0.5 km)", "GeoRadius(#7, -1, -2, 0.5)"},
      {"loc:(1, 2, 3 \"km\")", "GeoRadius(#6, 1, 2, 3)"},
      {"loc:(10, 20, 0, 5)", "GeoBox(#6, 0, 5, 10, 20)"},
      {"loc:(0, 20, 10, 5)", "GeoBox(#6, 0, 5, 10, 20)"},
      {"locs:(1e1, \"20\", 0, 5)", "GeoBox(#7, 0, 5, 10, 20)"},
      {"loc:x", "Eq(#6, \"x\")"},
      // nested AND: literals as typed
      {"variants:(color:=red && size:=5)", "NestedAnd[#15=\"red\", #16=5]"},
      {"variants:(price:=5)", "NestedAnd[#17=5]"},
      // JOIN leaves keep their inner text
      {"$c(a:=1)", "Join(c, \"a := 1\")"},
      {"$c-2_x(a:=1 && (b:=2 || c:=3))", "Join(c-2_x, \"a := 1 && ( b := 2 || c := 3 )\")"},
      {"$c(x:=1) || a:=2", "Or[Join(c, \"x := 1\"), Eq(#11, 2)]"},
      {"$c(tags:=[red, \"x\"] && n:[1..5])", "Join(c, \"tags := [ red , x ] && n : [ 1 .. 5 ]\")"},
      {"$products(nope:=ALL[1])", "Join(products, \"nope := ALL [ 1 ]\")"},
  });
}

TEST(ParseFilter, QuotedJoinValuesReadBackAsWritten) {
  // A quoted value that is not one plain word keeps quotes in the inner text.
  run_table({
      {"$c(a:=\"x y\")", "Join(c, \"a := \\\"x y\\\"\")"},
      {"$c(a:=\"AT&T\")", "Join(c, \"a := \\\"AT&T\\\"\")"},
      {"$c(a:=\"ALL\")", "Join(c, \"a := \\\"ALL\\\"\")"},
      {"$c(a:='say \"hi\"')", "Join(c, \"a := 'say \\\"hi\\\"'\")"},
      {"$c(a:=\"plain\")", "Join(c, \"a := plain\")"},
  });
  // The inner text parses back to the comparison written inside the JOIN.
  static const testing::TestFields fields;
  // Each of these would change if the quotes were dropped: `AT&T` would fail on the `&`, `[a b,
  // c]` would miss its bracket after `a`, and `ALL` would turn into the keyword.
  for (const char* inner : {"x:=\"x y\"", "x:=\"AT&T\"", "x:=[\"a b\", c]", "x:=\"ALL\""}) {
    auto outer = parse_filter(std::string("$c(") + inner + ")", fields);
    ASSERT_TRUE(outer && outer->has_value()) << inner;
    const auto& join = std::get<FilterNode::Join>((*outer)->node);
    // Compares two parses instead of two texts, since the inner text may differ from the source in
    // spacing and in the choice of quotes.
    EXPECT_EQ(outcome(join.filter), outcome(inner)) << inner;
  }
}

// An integer field gets an integer bound that selects the same integers as the float. Over
// integers, `>2.5` and `>2` agree, as do `<2.5` and `<3`; for `<=-2.5` the bound goes down to -3,
// so it is rounded by floor and not towards zero. A whole float such as 1e3 simply becomes 1000.
TEST(ParseFilter, FloatLiteralsOnIntegerFieldsCompareByValue) {
  // Bounds beyond int64 need care at the edge: `>=1e30` becomes Gt of the largest value, because
  // Ge would still select that value itself. In the same way `<=-inf` becomes Lt of the smallest,
  // while `>-1e30` becomes Ge of the smallest and selects everything. An empty range is expressed
  // by a lower bound above the upper: 2.2..2.7 rounds inwards to 3..2, and 1e30..5 becomes
  // largest..smallest.
  run_table({
      {"n:>2.5", "Gt(#2, 2)"},
      {"n:>=2.5", "Ge(#2, 3)"},
      {"n:<2.5", "Lt(#2, 3)"},
      {"n:<=2.5", "Le(#2, 2)"},
      {"n:<=-2.5", "Le(#2, -3)"},
      {"n:>2.0", "Gt(#2, 2)"},
      {"n:=2.0", "Eq(#2, 2)"},
      {"n:2.0", "Eq(#2, 2)"},
      {"n:=-0.0", "Eq(#2, 0)"},
      {"n:=1e3", "Eq(#2, 1000)"},
      // no integer equals these: a text, which no integer field holds
      {"n:=2.5", "Eq(#2, \"2.5\")"},
      {"n:!=2.5", "NotEq(#2, \"2.5\")"},
      {"count:=99999999999999999999", "Eq(#3, \"100000000000000000000\")"},
      {"n:=[1.0, 2.5]", "InList(#2, [1, \"2.5\"])"},
      {"ints:=ALL[3.0, 4]", "AllOf(#10, [3, 4])"},
      {"counts:!=[7.0]", "Not(InList(#19, [7]))"},
      {"variants:(size:=5.0 && size:=5.5)", "NestedAnd[#16=5, #16=\"5.5\"]"},
      // ranges round inwards; out-of-range bounds clamp or select nothing
      {"n:[1.5..3.5]", "Range(#2, 2, 3)"},
      {"n:[2.2..2.7]", "Range(#2, 3, 2)"},
      {"n:[-inf..inf]", "Range(#2, -9223372036854775808, 9223372036854775807)"},
      {"n:[1e30..5]", "Range(#2, 9223372036854775807, -9223372036854775808)"},
      {"n:>1e30", "Gt(#2, 9223372036854775807)"},
      {"n:>=1e30", "Gt(#2, 9223372036854775807)"},
      {"n:>-1e30", "Ge(#2, -9223372036854775808)"},
      {"n:<inf", "Le(#2, 9223372036854775807)"},
      {"n:<=-inf", "Lt(#2, -9223372036854775808)"},
      {"n:<-1e30", "Lt(#2, -9223372036854775808)"},
      {"n:>=-9223372036854775808.0", "Ge(#2, -9223372036854775808)"},
      // other fields keep float literals as they are
      {"price:>2.5", "Gt(#4, 2.5)"},
      {"x:=2.5", "Eq(#14, 2.5)"},
  });
}

// A numeric field compared with a literal that is no number: refused in every form, naming the
// field and the value as written; the number forms beside them still parse.
TEST(ParseFilter, NumericFieldsRefuseValuesThatAreNoNumbers) {
  const auto refused = [](std::string_view value, std::string_view field) {
    return "error: Invalid numeric value `" + std::string(value) + "` for field `" +
           std::string(field) + "` in filter expression.";
  };
  // Unlike Case this owns its expected text, since refused builds the strings at run time and a
  // pointer into such a temporary would dangle.
  struct Row {
    const char* input;
    std::string expected;
  };
  // The whole value has to be a number: a numeric start as in `5abc`, an unfinished exponent as in
  // `1e` and hex digits are all refused. Quotes make no difference, so `"2"` is accepted. The
  // message shows NaN in one spelling, even for `-nan`, whereas inf is an ordinary value. Inside a
  // JOIN nothing is refused here, because the field belongs to another collection.
  const std::vector<Row> rows = {
      // comparisons on int32, int64, float and their arrays
      {"n:>5abc", refused("5abc", "n")},
      {"n:>=abc", refused("abc", "n")},
      {"n:<-5abc", refused("-5abc", "n")},
      {"n:<=1e", refused("1e", "n")},
      {"count:>1950abc", refused("1950abc", "count")},
      {"price:>2.5x", refused("2.5x", "price")},
      {"price:<\"\"", refused("", "price")},
      {"ints:>=x1", refused("x1", "ints")},
      {"counts:<0x10", refused("0x10", "counts")},
      {"vec:>one", refused("one", "vec")},
      {"n:>true", refused("true", "n")},
      // not a number: no stored value equals it and it sorts above every value
      {"price:<nan", refused("NaN", "price")},
      {"n:>=NaN", refused("NaN", "n")},
      {"price:[1..nan]", refused("NaN", "price")},
      {"price:!=[1, -nan]", refused("NaN", "price")},
      {"n:=nan", refused("NaN", "n")},
      {"n:[nan..5]", refused("NaN", "n")},
      {"n:<=nan", refused("NaN", "n")},
      // ranges: either bound
      {"n:[1..abc]", refused("abc", "n")},
      {"n:[abc..5]", refused("abc", "n")},
      {"n:[a b..5]", refused("a b", "n")},
      {"price:[1.5..x]", refused("x", "price")},
      // equality, inequality and lists, in every position
      {"n:=5abc", refused("5abc", "n")},
      {"n:5abc", refused("5abc", "n")},
      {"n:5 abc", refused("5 abc", "n")},
      {"n:!=5abc", refused("5abc", "n")},
      {"price:=abc", refused("abc", "price")},
      {"n:=[1, x]", refused("x", "n")},
      {"n:=ALL[x, 1]", refused("x", "n")},
      {"n:!=[1, 2, x]", refused("x", "n")},
      {"n:[1, x]", refused("x", "n")},
      {"counts:=ALL[1, false]", refused("false", "counts")},
      {"a:=1 && (b:=2 || c:>=3z)", refused("3z", "c")},
      // nested AND conditions
      {"variants:(size:=x)",
       "error: Invalid numeric value `x` for field `variants.size` in nested AND expression."},
      {"variants:(color:=red && price:=5e)",
       "error: Invalid numeric value `5e` for field `variants.price` in nested AND expression."},
      // numbers in every written form still parse
      {"n:>-5", "Gt(#2, -5)"},
      {"n:[-10..10]", "Range(#2, -10, 10)"},
      {"n:=[1, \"2\"]", "InList(#2, [1, 2])"},
      {"count:<=-9223372036854775808", "Le(#3, -9223372036854775808)"},
      {"price:>=-1.5e3", "Ge(#4, -1500.0)"},
      {"price:=inf", "Eq(#4, inf)"},
      {"counts:!=[7]", "Not(InList(#19, [7]))"},
      {"vec:=1", "Eq(#18, 1)"},
      {"variants:(size:=5 && price:=2.5)", "NestedAnd[#16=5, #17=2.5]"},
      // string, bool and geo fields keep their own rules
      {"title:>5abc", "Gt(#0, \"5abc\")"},
      {"flag:=yes", "Eq(#5, \"yes\")"},
      {"loc:x", "Eq(#6, \"x\")"},
      {"$c(n:>5abc)", "Join(c, \"n :> 5abc\")"},
  };
  for (const Row& r : rows) EXPECT_EQ(outcome(r.input), r.expected) << "input: " << r.input;
}

// Two kinds of position appear in these messages. "Unexpected character" comes from the lexer and
// counts characters after leading blanks are dropped. "Unexpected token" counts tokens from zero:
// in `n:>5 x` the tokens are n, :>, 5 and x, so x is at 3 although it is character 5. The lexer
// runs over the whole text first, so a bad character inside a JOIN is reported as well.
TEST(ParseFilter, Errors) {
  // ALL is a keyword only directly after `:=` and before a bracket; after `:` or `:!=` it is
  // refused. Lists differ too: `tags:=[red, dark blue]` fails at the second word, although the `:`
  // form of the same list accepts it. When `:` is followed by neither a value nor a bracket, the
  // message asks for LBracket, not Value.
  run_table({
      // lexical
      {"a & b", "error: Unexpected character `&` at position 2"},
      {"  a & b  ", "error: Unexpected character `&` at position 2"},
      {"a:=1 | b:=2", "error: Unexpected character `|` at position 5"},
      {"x:!y", "error: Unexpected character `!` at position 2"},
      {"x:=a*b", "error: Unexpected character `*` at position 4"},
      {"x:=1...", "error: Unexpected character `.` at position 6"},
      {"x:=.5", "error: Unexpected character `.` at position 3"},
      {"x:=\xC3\xA9 \xE2\x98\x83", "error: Unexpected character `\xE2\x98\x83` at position 5"},
      {"$(a:=1)", "error: Expected collection name after `$` at position 0"},
      {"x:=1 && $ (a:=1)", "error: Expected collection name after `$` at position 8"},
      {"$c(a:=1 &)", "error: Unexpected character `&` at position 8"},
      // structure
      {"a:=1 &&", "error: Unexpected end of filter expression"},
      {"a:=1 || ()", "error: Expected Field, got `)`"},
      {"(a:=1", "error: Expected RParen, got end of input"},
      {"a:=1)", "error: Unexpected token `)` at position 3"},
      {"n:>5 x", "error: Unexpected token `x` at position 3"},
      {"a:=1 (b:=2)", "error: Unexpected token `(` at position 3"},
      {"a", "error: Expected Operator, got end of input"},
      {"a b", "error: Expected Operator, got `b`"},
      {":=1", "error: Expected Field, got `:=`"},
      {"\"title\":=x", "error: Expected Field, got `title`"},
      {"ALL:=1", "error: Expected Field, got `ALL`"},
      {"nope:=1", "error: Unknown field `nope` in filter expression."},
      {"Title:=x", "error: Unknown field `Title` in filter expression."},
      {"variants:=1", "error: Unknown field `variants` in filter expression."},
      {"a:=1 && nope:[1..2]", "error: Unknown field `nope` in filter expression."},
      // value forms
      {"n:>", "error: Expected Value, got end of input"},
      {"n:>[1]", "error: Expected Value, got `[`"},
      {"n:=", "error: Expected Value, got end of input"},
      {"n:", "error: Expected LBracket, got end of input"},
      {"x:ALL[a]", "error: Expected LBracket, got `ALL`"},
      {"n:(1)", "error: Expected LBracket, got `(`"},
      {"n:=ALL 1", "error: Expected LBracket, got `1`"},
      {"n:!=ALL[1]", "error: Expected Value, got `ALL`"},
      {"n:=[ALL]", "error: Expected Value, got `ALL`"},
      {"n:[]", "error: Expected Value, got `]`"},
      {"n:=[]", "error: Expected Value, got `]`"},
      {"n:[1..5, 7]", "error: Expected RBracket, got `,`"},
      {"n:[1..5..7]", "error: Expected RBracket, got `..`"},
      {"n:[1, 2", "error: Expected RBracket, got end of input"},
      {"n:[1..", "error: Expected Value, got end of input"},
      {"tags:=[red, dark blue]", "error: Expected RBracket, got `blue`"},
      {"n:=[1 2]", "error: Expected RBracket, got `2`"},
      // geo
      {"loc:(1, 2, 3)", "error: Expected value, got `)`"},
      {"loc:(1, 2, 3", "error: Expected token, got end of input"},
      {"loc:(1, 2, 3 km", "error: Expected RParen, got end of input"},
      {"loc:(1, 2, 3 km x)", "error: Expected RParen, got `x`"},
      {"loc:(1, 2, 3 miles)", "error: Invalid geo unit `miles`. Expected `km` or `mi`."},
      {"loc:(1, 2, 3 KM)", "error: Invalid geo unit `KM`. Expected `km` or `mi`."},
      {"loc:(1, 2, 3 \"\")", "error: Invalid geo unit ``. Expected `km` or `mi`."},
      {"loc:(a, 2, 3 km)", "error: Invalid first coordinate `a`"},
      {"loc:(1, b, 3 km)", "error: Invalid second coordinate `b`"},
      {"loc:(1, 2, x km)", "error: Invalid third value `x`"},
      {"loc:(1, 2, 3, x)", "error: Invalid fourth coordinate `x`"},
      {"loc:(1, , 3 km)", "error: Expected second coordinate, got `,`"},
      {"loc:(1,", "error: Expected second coordinate, got end of input"},
      {"loc:(1, 2, 3,", "error: Expected fourth coordinate, got end of input"},
      {"loc:(1 2, 3 km)", "error: Expected Comma, got `2`"},
      {"loc:(1, 2", "error: Expected Comma, got end of input"},
      {"loc:(1, 2, 3, 4 km)", "error: Expected RParen, got `km`"},
      {"loc:(1, 2, 3 km) x", "error: Unexpected token `x` at position 10"},
      {"loc:=(1, 2, 3 km)", "error: Expected Value, got `(`"},
      // nested AND
      {"variants:(colour:=red)",
       "error: Unknown field `variants.colour` in nested AND expression."},
      {"variants:(color:red)", "error: Only `:=` operator is supported inside nested AND, got `:`"},
      {"variants:(color:>1)", "error: Only `:=` operator is supported inside nested AND, got `:>`"},
      {"variants:(color:=red || size:=5)", "error: Expected `&&` or `)` in nested AND, got `||`"},
      {"variants:(color:=red", "error: Unexpected end of input in nested AND expression"},
      {"variants:(color:=red &&", "error: Expected Field, got end of input"},
      {"variants:()", "error: Expected Field, got `)`"},
      {"variants:(color:=[red])", "error: Expected Value, got `[`"},
      {"variants:(color)", "error: Expected Operator, got `)`"},
      // JOIN
      {"$c()", "error: Empty filter in JOIN expression `$c()`"},
      {"$c(\"\")", "error: Empty filter in JOIN expression `$c()`"},
      {"$c(a:=1", "error: Unclosed parenthesis in JOIN filter `$c(...)`"},
      {"$c(a:=(1)", "error: Unclosed parenthesis in JOIN filter `$c(...)`"},
      {"$c a:=1", "error: Expected LParen, got `a`"},
      {"$c", "error: Expected LParen, got end of input"},
      {"$c(a:=1) b:=1", "error: Unexpected token `b` at position 6"},
  });
}

TEST(ParseFilter, JoinsDoNotNest) {
  const char* nested = "error: JOINs do not nest: `$b(...)` is inside the filter of `$a(...)`.";
  // Nesting is reported ahead of other faults in the inner filter: `$b(n:>1x)` is not checked for
  // its value, and `$b` needs no parentheses of its own to be noticed. It also counts when it sits
  // inside groups within the outer filter.
  run_table({
      {"$a($b(x:=1))", nested},
      {"$a($b(n:>1x))", nested},
      {"$a(x:=1 || (y:=2 && $b(z:=3)))", nested},
      {"c:=1 && ($a($b(x:=1)) || d:=2)", nested},
      {"$a($b)", nested},
      // the first JOIN inside wins; an unclosed outer JOIN fails on the nested one first
      {"$a($b(x:=1) && $c(y:=1))", nested},
      {"$a($b(x:=1)", nested},
  });
  // JOINs side by side, and a `$` inside a quoted value, are no nesting.
  run_table({
      {"$a(x:=1) && $b(y:=2)", "And[Join(a, \"x := 1\"), Join(b, \"y := 2\")]"},
      {"($a(x:=1) || ($b(y:=2)))", "Or[Join(a, \"x := 1\"), Join(b, \"y := 2\")]"},
      {"$a(x:=\"$b(y:=1)\")", "Join(a, \"x := \\\"$b(y:=1)\\\"\")"},
      {"$a(x:=`$b`)", "Join(a, \"x := \\\"$b\\\"\")"},
  });
}

// Declared ahead of its definition because a table further down uses it first.
std::string nest(int groups, std::string_view inner);

// A filter the request did not send names no collection in its errors; what parses is the same.
TEST(ParseFilter, FiltersOfOtherSourcesNameNoCollection) {
  const std::string other =
      "a filter of the API key, a preset, a curation rule or a language model";
  // JOIN errors that would name the collection have a wording of their own for this source; the
  // stray `$secret` after `a:=1` falls back to the general message. In the last row the expected
  // text is the result for the request's own filter, so the two sources are compared directly.
  const std::pair<const char*, std::string> cases[] = {
      {"$a($b(x:=1))",
       "error: JOINs do not nest: " + other + " holds a JOIN inside a JOIN's filter."},
      {"$secret(a:=1", "error: Unclosed parenthesis in a JOIN of " + other + "."},
      {"$secret( )", "error: Empty JOIN filter in " + other + "."},
      {"a:=1 $secret(x:=1)", "error: " + other_source_filter_message()},
      {"$a(x:=1) && a:=2", "And[Join(a, \"x := 1\"), Eq(#11, 2)]"},
      {"a:=[1, 2]", outcome("a:=[1, 2]")},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(outcome(input, FilterSource::Other), expected) << "input: " << input;
  }
}

// Nor does it quote any of its text, whatever fails: the lexer, a field, a value, the nesting.
// The request's own filter is told what failed.
TEST(ParseFilter, FiltersOfOtherSourcesQuoteNoneOfTheirText) {
  const std::string hidden = "error: " + other_source_filter_message();
  // Pins the wording itself; without it, the comparisons with `hidden` would hold for any text the
  // function returns, even one that quotes the filter.
  EXPECT_EQ(hidden,
            "error: A filter of the API key, a preset, a curation rule or a language model does "
            "not parse for this collection.");
  const std::pair<std::string, const char*> cases[] = {
      {"SECRETFIELD42:=1", "Unknown field `SECRETFIELD42` in filter expression."},
      {"a:=SECRETVAL42", "Invalid numeric value `SECRETVAL42` for field `a` in filter expression."},
      {"a:=[1, SECRETVAL42]",
       "Invalid numeric value `SECRETVAL42` for field `a` in filter expression."},
      {"variants:(SECRET:=1)", "Unknown field `variants.SECRET` in nested AND expression."},
      {"x:=`SECRET one", "Unclosed backtick (`) at position 3"},
      {"x:=SECRET & y", "Unexpected character `&` at position 10"},
      {"a:>1 SECRET", "Unexpected token `SECRET` at position 3"},
      {"loc:(1, 2, 3 SECRET)", "Invalid geo unit `SECRET`. Expected `km` or `mi`."},
      {nest(33, "SECRET:=1"), "Filter nesting depth exceeds maximum of 32."},
  };
  // Each input runs twice: the first check proves that it really fails for the stated reason, and
  // the second that this reason is replaced as a whole. Even the depth message, which quotes
  // nothing, is replaced.
  for (const auto& [input, own] : cases) {
    EXPECT_EQ(outcome(input), std::string("error: ") + own) << "input: " << input;
    EXPECT_EQ(outcome(input, FilterSource::Other), hidden) << "input: " << input;
  }
}

// A JOIN leaf remembers that another source wrote it, so that its inner filter's errors, read
// later against the joined collection, quote none of it either.
TEST(ParseFilter, JoinLeavesOfOtherSourcesAreMarked) {
  static const testing::TestFields fields;
  const auto joins_marked = [&](FilterSource source) {
    auto parsed = parse_filter("a:=1 && ($b(x:=1) || (c:=1 && $c(y:=2)))", fields, source);
    EXPECT_TRUE(parsed && *parsed);
    std::vector<bool> marks;
    // A lambda cannot name itself, so it receives itself as `self`. The return type is written out
    // because the recursive call needs it before it could be deduced.
    const auto walk = [&](const auto& self, const FilterNode& node) -> void {
      std::visit(
          [&](const auto& n) {
            using T = std::decay_t<decltype(n)>;
            // The branch is chosen at compile time, since only these two node types have
            // `children`. Node types matched by no branch are leaves without a mark and add
            // nothing.
            if constexpr (std::is_same_v<T, FilterNode::And> || std::is_same_v<T, FilterNode::Or>) {
              for (const FilterNode& child : n.children) self(self, child);
            } else if constexpr (std::is_same_v<T, FilterNode::Not>) {
              self(self, *n.child);
            } else if constexpr (std::is_same_v<T, FilterNode::Join>) {
              marks.push_back(n.other_source);
            }
          },
          node.node);
    };
    walk(walk, **parsed);
    return marks;
  };
  // The walk goes depth first from left to right, so the first mark belongs to $b and the second
  // to $c, which sits two groups down. The extra parentheses keep the macro from splitting the
  // braces at the comma.
  EXPECT_EQ(joins_marked(FilterSource::Request), (std::vector<bool>{false, false}));
  EXPECT_EQ(joins_marked(FilterSource::Other), (std::vector<bool>{true, true}));
}

std::string nest(int groups, std::string_view inner) {
  return std::string(groups, '(') + std::string(inner) + std::string(groups, ')');
}

TEST(ParseFilter, NestingDepthLimit) {
  const std::string too_deep = "error: Filter nesting depth exceeds maximum of 32.";
  // The limit is inclusive: 32 groups parse and 33 do not. The result is a single Eq, so the limit
  // has to count open groups during parsing and not the depth of the finished tree.
  EXPECT_EQ(outcome(nest(32, "a:=1")), "Eq(#11, 1)");
  EXPECT_EQ(outcome(nest(33, "a:=1")), too_deep);
  EXPECT_EQ(outcome(nest(1000, "a:=1")), too_deep);
  // A nested AND group counts as one level; JOIN parentheses and brackets do not.
  EXPECT_EQ(outcome(nest(31, "variants:(size:=1)")), "NestedAnd[#16=1]");
  // Here the nested AND is the 33rd level; with 31 groups around it, it is the 32nd and still
  // accepted.
  EXPECT_EQ(outcome(nest(32, "variants:(size:=1)")), too_deep);
  // Of the 40 parentheses after `$c`, the first is the JOIN's own and the other 39 are copied into
  // its text. With the 32 outside that makes 72 open at once, far over the limit if those of the
  // JOIN counted.
  EXPECT_EQ(
      outcome(nest(32, "$c" + nest(40, "a:=1"))), "Join(c, \"" + [] {
        std::string s;
        for (int i = 0; i < 39; ++i) s += "( ";
        s += "a := 1";
        for (int i = 0; i < 39; ++i) s += " )";
        return s;
      }() + "\")");
  // Siblings do not add up.
  EXPECT_EQ(outcome(nest(32, "a:=1") + " && " + nest(32, "b:=1")), "And[Eq(#11, 1), Eq(#12, 1)]");
}

TEST(ParseFilter, RadiusInMilesIsConvertedToKilometres) {
  static const testing::TestFields fields;
  auto parsed = parse_filter("loc:(48.85, 2.35, 3 mi)", fields);
  ASSERT_TRUE(parsed && parsed->has_value());
  const auto& geo = std::get<FilterNode::GeoRadius>((*parsed)->node);
  EXPECT_EQ(geo.field, 6);
  EXPECT_DOUBLE_EQ(geo.lat, 48.85);
  EXPECT_DOUBLE_EQ(geo.lng, 2.35);
  // 3 mi times 1.60934 is 4.82802 km. The tolerance allows for rounding in the product, while the
  // coordinates are taken over without arithmetic.
  EXPECT_NEAR(geo.radius_km, 4.82802, 1e-9);
}

TEST(ParseFilter, IllFormedUtf8ReadsAsReplacementCharacter) {
  // The byte FF cannot occur in UTF-8. It is turned into U+FFFD, the three bytes EF BF BD, so the
  // stored value is valid text.
  EXPECT_EQ(outcome("x:=\"a\xFF\""), "Eq(#14, \"a\xEF\xBF\xBD\")");
  // Outside quotes the replacement character is no part of a word and is refused. The message
  // quotes the replacement, not the raw byte, and so stays valid UTF-8 itself; position 5 counts
  // x, :, =, a and the space before it.
  EXPECT_EQ(outcome("x:=a \xFF"), "error: Unexpected character `\xEF\xBF\xBD` at position 5");
}

}  // namespace
}  // namespace halvex::filter
