// Sort index merge: seeded comparison with a build over the merged values, and the cases in
// which the merge declines.
#include "index/sort_index_merge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "unit/index/doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::docs_with;
using testing::field;

// One part of a merge as a test builds it: its values, its index, which documents it keeps.
struct TestPart {
  // One value per document, in document order; a default-constructed FieldValue is a missing one.
  std::vector<FieldValue> values;
  std::vector<std::uint8_t> dropped;  // by document
  // Built over all values, dropped ones included, so leaving those out is the merge's work.
  SortIndex index;
  // The merged number of each document, or kSortDropped. Empty means that the part keeps
  // everything.
  std::vector<std::uint32_t> map;
};

// Takes the same path for the parts and for the expected result: values to docstore to sort index,
// with the one field at position 0. The type must be sortable, since the result is dereferenced
// directly.
SortIndex build_over(FieldType type, const std::vector<FieldValue>& values) {
  const std::vector<schema::FieldDef> fields = {field("f", type)};
  const auto n = static_cast<std::uint32_t>(values.size());
  const DocStore store = build_docstore(
      fields, docs_with(n, [&](std::uint32_t i) { return values[i]; }), std::nullopt, std::nullopt);
  return std::move(build_sort_index(type, 0, store.columns, n)->second);
}

// Size and write must use the same portable flag, or the buffer would not fit. Comparing the
// serialized bytes is stricter than set equality, as it also sees how the bitmap arranged its
// containers.
std::string bytes_of(const Roaring& r) {
  std::string out(r.getSizeInBytes(true), '\0');
  r.write(out.data(), true);
  return out;
}

// Distinct values of one round, drawn per type so that layouts change across the merge: about
// 254 distinct values, int64 spans at 2^31, floats with both zeros, NaNs and infinities.
std::vector<FieldValue> value_pool(FieldType type, std::mt19937& rng) {
  // Draws may repeat, so the number of distinct values can be lower than the count picked here.
  static const std::size_t kCounts[] = {1, 4, 200, 253, 254, 255, 256, 400, 5000};
  const std::size_t count = kCounts[rng() % std::size(kCounts)];
  std::vector<FieldValue> pool;
  switch (type.code) {
    case FieldType::Int32:
      for (std::size_t i = 0; i < count; ++i) {
        // Half of the draws stay in a narrow range that produces repeats; the others use all 32
        // bits and so include negative numbers.
        pool.emplace_back(static_cast<std::int32_t>(rng() % 2 ? rng() % (3 * count) : rng()));
      }
      break;
    case FieldType::Int64: {
      const std::int64_t base = rng() % 3 == 0 ? std::numeric_limits<std::int64_t>::min()
                                               : std::int64_t{1'000'000'000'000};
      const std::int64_t line = std::numeric_limits<std::int32_t>::max();
      for (std::size_t i = 0; i < count; ++i) {
        switch (rng() % 8) {
          case 0:  // at the far end of the delta range
            pool.emplace_back(base + line);
            break;
          case 1:  // just past it
            pool.emplace_back(base + line + 1);
            break;
          case 2:
            // With the int64 minimum as base, the distance to these values does not fit in a
            // signed 64-bit number.
            pool.emplace_back(std::numeric_limits<std::int64_t>::max() - std::int64_t(rng() % 3));
            break;
          default:
            pool.emplace_back(base + std::int64_t(rng() % (4 * count)));
            break;
        }
      }
      break;
    }
    case FieldType::Float64: {
      // Both zeros compare equal but differ in bits, and the NaNs come with either sign, so
      // equality by value and by bit pattern part ways here.
      const double specials[] = {0.0,
                                 -0.0,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min()};
      for (std::size_t i = 0; i < count; ++i) {
        if (rng() % 10 == 0) {
          pool.emplace_back(specials[rng() % std::size(specials)]);
        } else {
          // Eighths are exact in binary. With count 4 the draw is 0 to 7 and the values run from
          // -0.5 to 0.375; the subtraction is done in double, so it cannot wrap below zero.
          pool.emplace_back((static_cast<double>(rng() % (2 * count)) - count) / 8);
        }
      }
      break;
    }
    default:
      for (std::size_t i = 0; i < count; ++i) {
        static const char* const kPieces[] = {"a", "B", "ab", "é", "", "z", "Zz", "0"};
        std::string s;
        // No pieces and no number give the empty string, which is a value and must stay apart from
        // a missing one.
        for (int k = static_cast<int>(rng() % 4); k > 0; --k) s += kPieces[rng() % 8];
        if (rng() % 2) s += std::to_string(rng() % (count + 1));
        pool.emplace_back(std::move(s));
      }
      break;
  }
  return pool;
}

std::uint32_t merge_seed() {
  if (const char* s = std::getenv("HALVEX_TEST_SORT_MERGE_SEED")) {
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  }
  return 42;
}

// Each round indexes the parts separately, merges them, and also builds one index straight from
// the surviving values in merged order. Layout, column, order and rank must all agree, so a merged
// index cannot be told from a rebuilt one.
TEST(SortIndexMerge, EqualsABuildOverTheMergedValues) {
  const std::uint32_t seed = merge_seed();
  std::cout << "[ sort merge ] seed " << seed << " (HALVEX_TEST_SORT_MERGE_SEED repeats it)"
            << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const FieldType types[] = {FieldType::Int32, FieldType::Int64, FieldType::Float64,
                             FieldType::String};
  // Sizes sit around 1,000 documents, where layouts change: parts of 700 and 300 are each below it
  // while their merge can reach it.
  static const std::uint32_t kSizes[] = {0, 1, 3, 300, 700, 998, 999, 1000, 1001, 2500};
  // Zero is listed twice to make parts without drops more common, and 1000 drops every document of
  // a part.
  static const std::uint32_t kDropPermille[] = {0, 0, 5, 300, 900, 1000};
  std::map<SortColumn::Kind, int> kinds;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const FieldType type = types[round % std::size(types)];
    const std::vector<FieldValue> pool = value_pool(type, rng);
    const std::uint32_t missing_permille = rng() % 3 == 0 ? 0 : rng() % 400;
    // Rare values: drops may take the last holders of a value away.
    const std::size_t rare = rng() % 2 ? pool.size() : std::max<std::size_t>(1, pool.size() / 8);

    std::vector<TestPart> parts(1 + rng() % 3);
    std::vector<FieldValue> all;
    // Runs on across the parts, because the merged numbers are consecutive over all of them.
    std::uint32_t next = 0;
    for (TestPart& p : parts) {
      const std::uint32_t n = kSizes[rng() % std::size(kSizes)];
      const std::uint32_t drop = kDropPermille[rng() % std::size(kDropPermille)];
      for (std::uint32_t d = 0; d < n; ++d) {
        if (rng() % 1000 < missing_permille) {
          p.values.emplace_back();
        } else {
          // One draw in sixteen uses the whole pool, the others its first entries. With 400 values
          // and rare at 50, the remaining 350 turn up seldom, so a drop can remove a value from
          // the merged table.
          const std::size_t at = rng() % 16 == 0 ? rng() % pool.size() : rng() % rare;
          p.values.push_back(pool[at]);
        }
        p.dropped.push_back(rng() % 1000 < drop ? 1 : 0);
      }
      p.index = build_over(type, p.values);
      bool any_dropped = false;
      for (std::uint8_t x : p.dropped) any_dropped |= x != 0;
      if (any_dropped || rng() % 4 == 0) {  // a map that drops nothing is allowed too
        for (std::uint32_t d = 0; d < n; ++d) {
          // With next at 5 and only the middle one of three documents dropped, the map becomes 5,
          // kSortDropped, 6.
          p.map.push_back(p.dropped[d] ? kSortDropped : next);
          if (!p.dropped[d]) {
            ++next;
            all.push_back(p.values[d]);
          }
        }
      } else {
        next += n;
        all.insert(all.end(), p.values.begin(), p.values.end());
      }
    }
    // The bases follow from the maps: each part starts where the previous one's kept end.
    std::vector<SortMergePart> merge_parts;
    std::uint32_t base = 0;
    for (const TestPart& p : parts) {
      const auto n = static_cast<std::uint32_t>(p.values.size());
      // Holds a pointer into parts, which must therefore stay alive and unmoved until the merge is
      // done.
      merge_parts.push_back({&p.index, n, base, p.map});
      std::uint32_t kept = 0;
      for (std::uint32_t d = 0; d < n; ++d) kept += p.dropped[d] && !p.map.empty() ? 0 : 1;
      base += kept;
    }
    // Checks the test's own bookkeeping: the documents kept by all parts must add up to the
    // expected values.
    ASSERT_EQ(base, all.size());

    const SortIndex want = build_over(type, all);
    const auto got = merge_sort_index(type, merge_parts, static_cast<std::uint32_t>(all.size()));
    ASSERT_TRUE(got) << "type " << int(type.code);
    ++kinds[want.column.kind()];
    // Has to stop the test on a mismatch, because the bitmap check below dereferences the expected
    // column as the same layout.
    ASSERT_EQ(got->column.kind(), want.column.kind()) << "type " << int(type.code);
    EXPECT_TRUE(got->column == want.column) << "type " << int(type.code);
    EXPECT_EQ(got->order, want.order);
    EXPECT_EQ(got->rank, want.rank);
    if (const auto* d = got->column.as<SortColumn::DeltaInt64>()) {
      EXPECT_EQ(bytes_of(d->missing), bytes_of(want.column.as<SortColumn::DeltaInt64>()->missing));
    }
    // EXPECT failures do not end the loop, so this stops at the first bad round instead of
    // repeating the noise.
    if (::testing::Test::HasFailure()) return;
  }
  // Every layout was reached.
  EXPECT_EQ(kinds.size(), 10u);
}

TEST(SortIndexMerge, DeclinesWhatItCannotMerge) {
  const std::vector<FieldValue> values = {FieldValue(std::int32_t(3)), FieldValue(),
                                          FieldValue(std::int32_t(1))};
  const SortIndex ints = build_over(FieldType::Int32, values);
  const SortIndex strings = build_over(FieldType::String, {FieldValue(std::string("x"))});
  // Two documents are kept but numbered 0 and 2. The count of 2 in its case is right, so the
  // skipped number 1 is the only reason to decline.
  const std::vector<std::uint32_t> gap = {0, kSortDropped, 2};
  const std::vector<std::uint32_t> short_map = {0, 1};
  // The last two cases both ask for four documents from a part of three. With base 0 the numbers
  // end too early; with base 1 they would reach the end but leave number 0 to nobody.
  const struct {
    const char* what;
    FieldType type;
    std::vector<SortMergePart> parts;
    std::uint32_t doc_count;
  } cases[] = {
      {"no index", FieldType::Int32, {{nullptr, 3, 0, {}}}, 3},
      {"index of another size", FieldType::Int32, {{&ints, 2, 0, {}}}, 2},
      {"kind of another type", FieldType::Int32, {{&strings, 1, 0, {}}}, 1},
      {"unsortable type", FieldType::Bool, {{&ints, 3, 0, {}}}, 3},
      {"numbers with a gap", FieldType::Int32, {{&ints, 3, 0, gap}}, 2},
      {"map of another size", FieldType::Int32, {{&ints, 3, 0, short_map}}, 2},
      {"count not the parts' total", FieldType::Int32, {{&ints, 3, 0, {}}}, 4},
      {"base not after the previous part", FieldType::Int32, {{&ints, 3, 1, {}}}, 4},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(merge_sort_index(c.type, c.parts, c.doc_count)) << c.what;
  }
  // Parts without documents, or keeping none, need no index.
  const std::vector<std::uint32_t> none(3, kSortDropped);
  // The second part has an index of the wrong type and size, which does not matter as all its
  // documents are dropped. Nothing is kept before the third part, so its base is still 0.
  const std::vector<SortMergePart> parts = {
      {nullptr, 0, 0, {}}, {&strings, 3, 0, none}, {&ints, 3, 0, {}}};
  const auto merged = merge_sort_index(FieldType::Int32, parts, 3);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, ints);
}

}  // namespace
}  // namespace halvex::index
