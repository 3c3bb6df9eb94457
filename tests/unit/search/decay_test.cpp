// Decay ordering values: functions, offset, missing values and the column reads.
#include "search/decay.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "index/doc_column.hpp"
#include "index/sort_index.hpp"

namespace halvex::search {
namespace {

// With origin 100 and offset 5, values from 95 to 105 count as no distance. Beyond that the
// distance h is what exceeds the offset: for 120, h = 20 - 5 = 15.
DecayExpr expr(DecayFunc func, std::int64_t offset = 5) {
  DecayExpr e;
  e.origin = 100;
  e.scale = 10;
  e.offset = offset;
  e.func = func;
  return e;
}

TEST(DecayValue, FunctionsAroundTheOffset) {
  struct Case {
    DecayFunc func;
    std::optional<std::int64_t> value;
    double expected;
  };
  // At 120, h is 15: Gauss gives -(15 * 15) = -225, Exp and Diff give -15, and Linear gives 1 -
  // 15/10, raised to 0. At 110, h is 5 and Linear gives 0.5. These are ordering values, not scores
  // between 0 and 1; a missing value gives 0.
  const Case cases[] = {
      {DecayFunc::Gauss, 103, 1.0},           {DecayFunc::Gauss, 95, 1.0},
      {DecayFunc::Gauss, 120, -225.0},        {DecayFunc::Gauss, 80, -225.0},
      {DecayFunc::Linear, 120, 0.0},          {DecayFunc::Linear, 110, 0.5},
      {DecayFunc::Exp, 120, -15.0},           {DecayFunc::Diff, 120, -15.0},
      {DecayFunc::Linear, 105, 1.0},          {DecayFunc::Gauss, std::nullopt, 0.0},
      {DecayFunc::Linear, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decay_value(expr(c.func), c.value), c.expected)
        << decay_func_name(c.func) << " " << c.value.value_or(-1);
  }
}

TEST(DecayValue, ExtremeDistancesStayFinite) {
  DecayExpr e = expr(DecayFunc::Gauss, 0);
  // The distance from the lowest to the highest int64 is 2^64 - 1, which int64 arithmetic cannot
  // hold. The check asks only that the result is not NaN.
  e.origin = std::numeric_limits<std::int64_t>::min();
  const double v = decay_value(e, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(std::isnan(v));
  e.func = DecayFunc::Linear;
  e.scale = -10;  // a negative scale is used unchanged: 1 - h/s grows
  e.origin = 100;
  // With offset 0, h is 20, and 1 - 20 / -10 = 3.
  EXPECT_EQ(decay_value(e, 120), 3.0);
}

TEST(DecaySortValue, ReadsDocumentColumns) {
  index::DocColumn::Float64 f;
  f.values = {99.9, -7.9, std::numeric_limits<double>::quiet_NaN(), 1e300};
  f.presence.addMany(4, std::array<std::uint32_t, 4>{0, 1, 2, 3}.data());
  index::DocColumn::Int32 i;
  // Document 1 has a stored 0 but is not in `presence`, so a read must report it absent rather
  // than return the 0.
  i.values = {120, 0};
  i.presence.add(0);
  const std::vector<index::DocColumn> columns = {index::DocColumn(std::move(f)),
                                                 index::DocColumn(std::move(i))};
  // Floats are cut toward zero, so -7.9 gives -7 and not -8. NaN becomes 0, and a value too large
  // for int64 becomes its maximum.
  EXPECT_EQ(doc_column_decay_input(columns[0], 0), 99);
  EXPECT_EQ(doc_column_decay_input(columns[0], 1), -7);
  EXPECT_EQ(doc_column_decay_input(columns[0], 2), 0);
  EXPECT_EQ(doc_column_decay_input(columns[0], 3), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(doc_column_decay_input(columns[1], 1), std::nullopt);  // absent
  EXPECT_EQ(doc_column_decay_input(columns[1], 9), std::nullopt);  // past the end

  DecayExpr e = expr(DecayFunc::Exp);
  // field_id is the position in the column list, so 1 selects the int32 column, where document 0
  // holds 120.
  e.field_id = 1;
  EXPECT_EQ(decay_sort_value(e, 0, columns), -15.0);
  EXPECT_EQ(decay_sort_value(e, 1, columns), 0.0);
  e.field_id = 7;  // past the column list
  EXPECT_EQ(decay_sort_value(e, 0, columns), 0.0);
}

TEST(DecaySortValue, ReadsSortColumns) {
  index::SortColumn::CodedInt64 coded;
  // Each document stores a position in `table`: document 0 reads entry 1, which is 120, and
  // document 2 reads entry 0, which is 100, the origin. The reserved code marks document 1 as
  // missing.
  coded.table = {100, 120};
  coded.codes = {1, index::kMissingCode8, 0};
  const index::SortColumn column(std::move(coded));
  const DecayExpr e = expr(DecayFunc::Gauss);
  EXPECT_EQ(decay_sort_value(e, 0, column), -225.0);
  EXPECT_EQ(decay_sort_value(e, 1, column), 0.0);
  EXPECT_EQ(decay_sort_value(e, 2, column), 1.0);

  index::SortColumn::DeltaInt64 delta;
  // A value is base plus delta, so document 0 is 90 + 30 = 120. Document 1 would read as 90, but
  // its entry in `missing` takes precedence.
  delta.base = 90;
  delta.deltas = {30, 0};
  delta.missing.add(1);
  const index::SortColumn delta_column(std::move(delta));
  EXPECT_EQ(sort_column_number(delta_column, 0)->as_i64(), 120);
  EXPECT_EQ(sort_column_number(delta_column, 1), std::nullopt);

  index::SortColumn::String strings;
  strings.values = {"a"};
  // A string column has no number to give, even for a document that has a value.
  EXPECT_EQ(sort_column_number(index::SortColumn(std::move(strings)), 0), std::nullopt);
}

}  // namespace
}  // namespace halvex::search
