// Sort index: layout choice, comparison, order and ranks.
#include "index/sort_index.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

#include "unit/index/doc_store_fixtures.hpp"

namespace halvex::index {
namespace {

using schema::FieldType;
using schema::FieldValue;
using testing::docs_with;
using testing::field;

// Pins down how a sort index stores the values of one column, compares documents and orders them.
// Most tests send typed documents through build and look at the layout picked, which depends on
// the document count and the values, then at the comparisons and the order. expect_consistent
// holds the rules common to the layouts: rank inverts order, and order ascends by value and then
// by document number. One test sorts random values on its own as a reference, and the last ones
// call build_sort_index directly for refused types, absent columns and text kept in a file.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Only for sortable types, since the result is dereferenced. The first half of the returned pair
// is the field position that was passed in, here 0.
SortIndex build(FieldType type, const std::vector<schema::TypedDocument>& docs) {
  const std::vector<schema::FieldDef> fields = {field("f", type)};
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  auto built = build_sort_index(type, 0, store.columns, static_cast<std::uint32_t>(docs.size()));
  EXPECT_TRUE(built);
  EXPECT_EQ(built->first, 0);
  return std::move(built->second);
}

void expect_consistent(const SortIndex& index) {
  const std::size_t n = index.order.size();
  ASSERT_EQ(index.rank.size(), n);
  // If order[0] is 3, then rank[3] must be 0. Holding this for every position also rules out a
  // document listed twice.
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(index.rank[index.order[i]], i);
  for (std::size_t i = 1; i < n; ++i) {
    const auto r = index.column.compare(index.order[i - 1], index.order[i]);
    // Equal values must stand in ascending document number. That leaves exactly one valid order,
    // which lets other tests compare whole order arrays.
    ASSERT_TRUE(r < 0 || (r == 0 && index.order[i - 1] < index.order[i])) << "at " << i;
  }
}

TEST(SortIndex, Int32LayoutsByDocumentCountAndDistinctValues) {
  // Documents cycle through 0, 10, 20 and missing.
  const auto three = [](std::uint32_t i) {
    return i % 4 == 3 ? FieldValue() : FieldValue(std::int32_t(i % 4) * 10);
  };
  const SortIndex coded = build(FieldType::Int32, docs_with(1000, three));
  const auto* c = coded.column.as<SortColumn::CodedInt32>();
  ASSERT_NE(c, nullptr);
  // The table holds the distinct values in ascending order and a code is a position in it:
  // document 1 has value 10 and code 1. Missing documents get 255, which is no table position.
  EXPECT_EQ(c->table, (std::vector<std::int32_t>{0, 10, 20}));
  EXPECT_EQ(std::vector<std::uint8_t>(c->codes.begin(), c->codes.begin() + 5),
            (std::vector<std::uint8_t>{0, 1, 2, 255, 0}));
  expect_consistent(coded);

  // The same values with one document fewer than 1,000 stay in the plain layout.
  EXPECT_EQ(build(FieldType::Int32, docs_with(999, three)).column.kind(), SortColumn::Kind::Int32);

  const auto distinct = [](std::uint32_t k) {
    return [k](std::uint32_t i) { return FieldValue(std::int32_t(i % k) - 100); };
  };
  // 254 distinct values take codes 0 to 253 and are still coded; one more value switches the
  // column to the plain layout.
  EXPECT_EQ(build(FieldType::Int32, docs_with(1000, distinct(254))).column.kind(),
            SortColumn::Kind::CodedInt32);
  const SortIndex plain = build(FieldType::Int32, docs_with(1000, distinct(255)));
  EXPECT_EQ(plain.column.kind(), SortColumn::Kind::Int32);
  expect_consistent(plain);
}

TEST(SortIndex, Int64Layouts) {
  const std::int64_t e12 = 1'000'000'000'000;
  // Values run from e12 to e12 + 5, and document 0 holds the largest. The base is the smallest
  // value, so its delta is 5.
  const SortIndex delta = build(FieldType::Int64, docs_with(1000, [&](std::uint32_t i) {
                                  return i == 7 ? FieldValue() : FieldValue(e12 + 5 - i % 6);
                                }));
  const auto* d = delta.column.as<SortColumn::DeltaInt64>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->base, e12);
  EXPECT_EQ(d->deltas[0], 5);
  // Missing documents are recorded in a bitmap beside the deltas.
  EXPECT_TRUE(d->missing.contains(7));
  EXPECT_EQ(delta.order.back(), 7u);
  expect_consistent(delta);

  // The first pair is 2^31 apart, one more than the largest int32; the distance of the second does
  // not even fit in int64. Two distinct values still make a small table, so both are coded.
  const struct {
    std::int64_t a;
    std::int64_t b;
  } wide[] = {{0, std::int64_t{1} << 31},
              {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}};
  for (const auto& w : wide) {
    const SortIndex idx =
        build(FieldType::Int64,
              docs_with(1000, [&](std::uint32_t i) { return FieldValue(i % 2 ? w.a : w.b); }));
    const auto* c = idx.column.as<SortColumn::CodedInt64>();
    ASSERT_NE(c, nullptr) << w.a;
    EXPECT_EQ(c->table, (std::vector<std::int64_t>{w.a, w.b}));
    // Odd documents hold the smaller value a, so document 1 leads.
    EXPECT_EQ(idx.order.front(), 1u);
  }

  // Without any value there is no smallest one to count deltas from; the result is a coded column
  // with an empty table.
  const SortIndex none =
      build(FieldType::Int64, docs_with(1000, [](std::uint32_t) { return FieldValue(); }));
  const auto* c = none.column.as<SortColumn::CodedInt64>();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->table.empty());
  EXPECT_EQ(c->codes, std::vector<std::uint8_t>(1000, 255));
  EXPECT_EQ(none.order[999], 999u);  // all missing: ascending document numbers
}

TEST(SortIndex, FloatZerosAndNaN) {
  const SortIndex idx = build(FieldType::Float64, docs_with(1000, [](std::uint32_t i) {
                                switch (i % 5) {
                                  case 0:
                                    return FieldValue(0.0);
                                  case 1:
                                    return FieldValue(-0.0);
                                  case 2:
                                    return FieldValue(kNaN);
                                  case 3:
                                    return FieldValue(-1.5);
                                  default:
                                    return FieldValue();
                                }
                              }));
  const auto* c = idx.column.as<SortColumn::CodedFloat64>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->table.size(), 4u);  // 0.0 and -0.0 by bit pattern
  // The zeros have separate table entries, so comparing codes alone would tell them apart. The
  // comparison has to treat them as equal and leave the tie to the document number.
  EXPECT_TRUE(idx.column.compare(0, 1) == 0);
  EXPECT_TRUE(idx.column.compare(2, 0) > 0);   // NaN after numbers
  EXPECT_TRUE(idx.column.compare(2, 7) == 0);  // NaN equal to NaN
  EXPECT_TRUE(idx.column.compare(2, 4) < 0);   // before missing
  expect_consistent(idx);
  // Order: -1.5 ×200, zeros ×400, NaN ×200, missing ×200.
  EXPECT_EQ(idx.order[0], 3u);
  // The 400 zeros follow the 200 values of -1.5. Both signs mix by document number, so document 0
  // with 0.0 comes right before document 1 with -0.0.
  EXPECT_EQ(idx.order[200], 0u);
  EXPECT_EQ(idx.order[201], 1u);
  // 200 + 400 places the first NaN at 600, and 200 NaNs later the missing documents begin at 800.
  EXPECT_EQ(idx.order[600], 2u);
  EXPECT_EQ(idx.order[800], 4u);

  // The plain layout orders the same way, infinities and negative NaN included.
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::optional<double>> small = {kNaN, 0.0,   std::nullopt, -inf,  -0.0,
                                                    inf,  -kNaN, -2.0,         1e-300};
  const SortIndex plain = build(FieldType::Float64, docs_with(9, [&](std::uint32_t i) {
                                  return small[i] ? FieldValue(*small[i]) : FieldValue();
                                }));
  ASSERT_EQ(plain.column.kind(), SortColumn::Kind::Float64);
  // In values: -inf, -2.0, the two zeros, 1e-300, inf, the two NaNs whatever their sign, then the
  // missing document. Ties keep document order, as in 1 before 4 and 0 before 6.
  EXPECT_EQ(plain.order, (std::vector<std::uint32_t>{3, 7, 1, 4, 8, 5, 0, 6, 2}));
  expect_consistent(plain);
}

TEST(SortIndex, StringsByBytesMissingLast) {
  const std::vector<std::string> values = {"ab", "a", "", "B", "b"};
  for (const std::uint32_t n : {5u, 1000u, 2000u}) {
    const auto value_of = [&](std::uint32_t i) {
      // Only document 1 is missing; later documents that fall on the same entry, such as 6, hold
      // "a".
      return i == 1 ? FieldValue() : FieldValue(values[i % values.size()]);
    };
    const SortIndex idx = build(FieldType::String, docs_with(n, value_of));
    expect_consistent(idx);
    // Bytes decide, not letters: 'B' is 0x42 and 'a' is 0x61.
    EXPECT_TRUE(idx.column.compare(3, 0) < 0) << n;  // "B" < "ab"
    EXPECT_TRUE(idx.column.compare(2, 3) < 0) << n;  // "" first
    EXPECT_EQ(idx.order.front(), 2u);
    EXPECT_EQ(idx.order.back(), 1u);  // the one missing document
  }
  // Many distinct strings: four-byte codes against a sorted table.
  const SortIndex wide = build(FieldType::String, docs_with(1000, [](std::uint32_t i) {
                                 // Every tenth document is missing, which leaves 900 distinct
                                 // strings, too many for one-byte codes.
                                 return i % 10 == 9 ? FieldValue() : FieldValue(std::to_string(i));
                               }));
  const auto* w = wide.column.as<SortColumn::WideCodedString>();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(std::is_sorted(w->table.begin(), w->table.end()));
  EXPECT_EQ(w->codes[9], kNullCode);
  // A code leads back to the document's own string through the table.
  EXPECT_EQ(w->table[w->codes[0]], "0");
  expect_consistent(wide);
}

// Every layout orders documents like a plain sort of their values.
TEST(SortIndex, MatchesReferenceSortOfValues) {
  // Differs on each run; the trace prints it with a failure so that the values can be reproduced.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    const std::uint32_t n = round % 2 ? 1500 : 300;
    // The spread changes every second round while the size alternates, so twelve rounds cover the
    // six combinations of size and spread twice.
    const int spread = (round / 2) % 3 == 0 ? 7 : ((round / 2) % 3 == 1 ? 300 : 1 << 20);
    std::vector<std::optional<std::int64_t>> raw(n);
    for (auto& v : raw) {
      // About one value in eight stays missing. The others are centred on zero: a spread of 7
      // gives -3 to 3.
      if (rng() % 8 != 0) v = static_cast<std::int64_t>(rng() % spread) - spread / 2;
    }
    const auto as = [&](auto convert) {
      return docs_with(
          n, [&](std::uint32_t i) { return raw[i] ? FieldValue(convert(*raw[i])) : FieldValue(); });
    };
    // All four columns come from the same raw numbers. The numeric conversions keep their order,
    // so raw can serve as the sort key for them. The int64 factor stretches the widest spread to
    // about 10^12, beyond a 32-bit delta, while a spread of 300 stays near 3 * 10^8.
    const struct {
      FieldType type;
      std::vector<schema::TypedDocument> docs;
    } cases[] = {
        {FieldType::Int32, as([](std::int64_t v) { return std::int32_t(v); })},
        {FieldType::Int64, as([](std::int64_t v) { return v * 1000003; })},
        {FieldType::Float64, as([](std::int64_t v) { return double(v) / 4; })},
        {FieldType::String, as([](std::int64_t v) { return std::to_string(v); })},
    };
    for (const auto& c : cases) {
      const SortIndex idx = build(c.type, c.docs);
      std::vector<std::uint32_t> expected(n);
      std::iota(expected.begin(), expected.end(), 0u);
      // Starting from ascending numbers, a stable sort leaves equal values in document order, the
      // tie rule the index follows.
      std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
        // A present value goes before a missing one; two missing ones count as equal.
        if (!raw[a] || !raw[b]) return raw[a].has_value() && !raw[b].has_value();
        // Text order differs from number order: "10" sorts before "2" and "-1" before "-2".
        if (c.type == FieldType::String) {
          return std::to_string(*raw[a]) < std::to_string(*raw[b]);
        }
        return *raw[a] < *raw[b];
      });
      EXPECT_EQ(idx.order, expected) << "type " << int(c.type.code) << " round " << round
                                     << " kind " << int(idx.column.kind());
      expect_consistent(idx);
    }
  }
}

TEST(SortIndex, UnsortableTypesAndMissingColumns) {
  const std::vector<schema::FieldDef> fields = {field("b", FieldType::Bool),
                                                field("n", FieldType::Int32)};
  auto docs = docs_with(3, [](std::uint32_t i) { return FieldValue(i % 2 == 0); });
  const DocStore store = build_docstore(fields, docs, std::nullopt, std::nullopt);
  // Refusal shows as an empty result, even though the Bool column exists and has values.
  EXPECT_FALSE(build_sort_index(FieldType::Bool, 0, store.columns, 3));
  EXPECT_FALSE(build_sort_index(FieldType::StringArray, 0, store.columns, 3));

  // Wrong column kind, or no column at the position: every document is missing.
  for (std::uint16_t id : {0, 9}) {
    auto idx = build_sort_index(FieldType::Int32, id, store.columns, 3);
    ASSERT_TRUE(idx);
    EXPECT_EQ(idx->second.order, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_TRUE(idx->second.column.is_missing(1));
  }
  // No documents and no columns still give an index, just an empty one.
  auto empty = build_sort_index(FieldType::String, 0, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->second.order.empty());
  EXPECT_TRUE(empty->second.rank.empty());
}

TEST(SortIndex, ReadsSpilledTextColumns) {
  // The column is put together by hand so that its bytes come from a mapped file and not from
  // memory.
  DocColumn::Text text;
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir =
      std::filesystem::temp_directory_path() / ("hx-sort-text-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "t.dat").string();
  { std::ofstream(path) << "zebraapple"; }
  // Each entry is an offset and a length in the file: "zebra" is 0 and 5, "apple" is 5 and 5.
  text.entries = {{0, 5}, {5, 5}};
  // Maps documents to entries. Document 2 also says 0, but the presence set leaves it out, so it
  // is missing and does not read as "zebra".
  text.entry_indexes = {0, 1, 0};
  text.presence.addMany(2, std::vector<std::uint32_t>{0, 1}.data());
  // The stream that wrote the file is already destroyed here, so its bytes are flushed before the
  // file is opened.
  text.backing = *TextMapped::open(path);
  const std::vector<DocColumn> columns = {DocColumn(std::move(text))};
  auto idx = build_sort_index(FieldType::Text, 0, columns, 3);
  ASSERT_TRUE(idx);
  // "apple" of document 1 comes before "zebra" of document 0, and document 2 without a value is
  // last.
  EXPECT_EQ(idx->second.order, (std::vector<std::uint32_t>{1, 0, 2}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvex::index
