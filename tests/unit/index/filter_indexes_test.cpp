// String, numeric and bool filter indexes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "index/bool_filter_index.hpp"
#include "index/numeric_filter_index.hpp"
#include "index/string_filter_index.hpp"

namespace halvex::index {
namespace {

// Checks the three filter indexes against fixed expectations and simple models. String values go
// in unordered and are looked up by exact bytes. Doubles are first turned into 64-bit integer
// keys, documents are grouped by key in a map, and the index built from that map answers single
// keys or pairs of bounds. The range test recomputes each answer from a map of sets, so index and
// model must be filled from the same keys.
Roaring bits(std::initializer_list<std::uint32_t> v) { return Roaring(v.size(), v.begin()); }

TEST(StringFilterIndex, ExactByteLookup) {
  const auto idx = StringFilterIndex::build({{"beta", bits({1})},
                                             {"Alpha", bits({0})},
                                             {"alpha", bits({2})},
                                             {"beta", bits({3})},
                                             {"be", bits({4})}});
  // Upper case sorts first because 'A' is 0x41 and 'a' is 0x61, and "be" precedes "beta" as its
  // prefix.
  ASSERT_EQ(idx.values, (std::vector<std::string>{"Alpha", "alpha", "be", "beta"}));
  // The lookups below dereference the result, so a missing value has to stop the test here.
  ASSERT_NE(idx.get("beta"), nullptr);
  EXPECT_EQ(*idx.get("beta"), bits({1, 3}));  // equal values united
  EXPECT_EQ(*idx.get("be"), bits({4}));
  EXPECT_EQ(*idx.get("Alpha"), bits({0}));
  struct Case {
    const char* value;
    const char* why;
  };
  // Each miss ends at a different place in the sorted values. "bet" falls between "be" and "beta",
  // so matching on a shared prefix alone would return a wrong bitmap.
  for (const Case& c : {Case{"AAA", "before every value"}, Case{"zzz", "after every value"},
                        Case{"b", "between two values"}, Case{"bet", "between prefix and value"},
                        Case{"ALPHA", "other letter case"}, Case{"", "empty string"}}) {
    EXPECT_EQ(idx.get(c.value), nullptr) << c.why;
  }
  EXPECT_EQ(StringFilterIndex{}.get("x"), nullptr);
}

TEST(StringFilterIndex, BytesCompareUnsigned) {
  // As an unsigned byte 0xC3 is 195, above 'z' at 122; read as a signed char it would be -61 and
  // sort first.
  const auto idx = StringFilterIndex::build({{"\xc3\xa9", bits({0})}, {"z", bits({1})}});
  EXPECT_EQ(idx.values.front(), "z");  // 0xC3 sorts after 'z'
  EXPECT_EQ(*idx.get("\xc3\xa9"), bits({0}));
}

TEST(NumericFilterKey, FloatsOrderAsNumbers) {
  const std::int64_t a = numeric_filter_key(-1.5);
  const std::int64_t b = numeric_filter_key(-0.0);
  const std::int64_t c = numeric_filter_key(0.0);
  const std::int64_t d = numeric_filter_key(2.0);
  EXPECT_LT(a, b);
  // The two zeros are equal as doubles but get separate, adjacent-in-order keys, so an exact
  // lookup tells them apart.
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);

  std::map<std::int64_t, Roaring> by_key;
  const double values[] = {2.0, 0.0, -0.0, -1.5};
  // Documents are numbered in descending value order: document 3 holds -1.5 and document 2 holds
  // -0.0. The keys must still come out ascending, and the lookup of -0.0 must not bring in
  // document 1, which holds 0.0.
  for (std::uint32_t i = 0; i < 4; ++i) by_key[numeric_filter_key(values[i])].add(i);
  const auto idx = NumericFilterIndex::build(std::move(by_key));
  EXPECT_EQ(idx.keys, (std::vector<std::int64_t>{a, b, c, d}));
  EXPECT_EQ(*idx.get(numeric_filter_key(-0.0)), bits({2}));
}

TEST(NumericFilterKey, RandomFloatsKeepTheirOrderAndNanHasOnePlace) {
  const std::uint64_t seed = std::random_device{}();
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint64_t> any;
  const double inf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach tiny, huge and infinite values that a uniform range of doubles
    // would hardly produce.
    double x = std::bit_cast<double>(any(rng));
    double y = std::bit_cast<double>(any(rng));
    // Comparisons with NaN are false in both directions, so they say nothing about key order. NaN
    // is checked separately after the loop.
    if (std::isnan(x) || std::isnan(y)) continue;
    EXPECT_EQ(x < y, numeric_filter_key(x) < numeric_filter_key(y)) << "seed " << seed;
  }
  // Negation flips the sign bit. Both signs of NaN must share one key, placed above positive
  // infinity.
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(numeric_filter_key(neg_nan), numeric_filter_key(std::nan("")));
  EXPECT_GT(numeric_filter_key(neg_nan), numeric_filter_key(inf));
  EXPECT_LT(numeric_filter_key(-inf), numeric_filter_key(-1e308));
  EXPECT_EQ(numeric_filter_key(std::int64_t{-7}), -7);
}

TEST(NumericFilterIndex, RangesMatchASetModel) {
  std::map<std::int64_t, Roaring> by_key;
  std::map<std::int64_t, std::set<std::uint32_t>> model;
  // Key 3 appears twice, so documents 3 and 4 share one entry. The smallest and largest 64-bit
  // values are real keys, which puts bounds at the very ends of the range to the test.
  const std::int64_t keys[] = {std::numeric_limits<std::int64_t>::min(), -5, 0, 3, 3, 10,
                               std::numeric_limits<std::int64_t>::max()};
  for (std::uint32_t d = 0; d < std::size(keys); ++d) {
    by_key[keys[d]].add(d);
    model[keys[d]].insert(d);
  }
  const auto idx = NumericFilterIndex::build(by_key);
  using B = NumericBound;
  const std::int64_t lo64 = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi64 = std::numeric_limits<std::int64_t>::max();
  // Excluding the largest key upwards, or the smallest downwards, leaves nothing; stepping such a
  // bound by one would overflow. 10 to 3 is inverted and also empty, while 4 to 9 falls into the
  // gap between keys 3 and 10.
  const std::pair<B, B> cases[] = {
      {B::unbounded(), B::unbounded()},       {B::included(0), B::included(3)},
      {B::excluded(0), B::excluded(10)},      {B::excluded(3), B::unbounded()},
      {B::unbounded(), B::excluded(-5)},      {B::included(4), B::included(9)},
      {B::included(10), B::included(3)},      {B::excluded(hi64), B::unbounded()},
      {B::included(lo64), B::included(hi64)}, {B::unbounded(), B::excluded(lo64)},
  };
  // Each bound can only reject a key, so an unbounded side passes every key and an inverted pair
  // rejects all of them.
  auto in = [](const B& lo, const B& hi, std::int64_t k) {
    if (lo.kind == B::Kind::Included && k < lo.key) return false;
    if (lo.kind == B::Kind::Excluded && k <= lo.key) return false;
    if (hi.kind == B::Kind::Included && k > hi.key) return false;
    if (hi.kind == B::Kind::Excluded && k >= hi.key) return false;
    return true;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [lo, hi] = cases[i];
    Roaring want;
    for (const auto& [k, docs] : model) {
      if (in(lo, hi, k)) {
        for (auto d : docs) want.add(d);
      }
    }
    EXPECT_EQ(idx.range(lo, hi), want) << "case " << i;
  }
  EXPECT_EQ(idx.get(1), nullptr);
  EXPECT_EQ(*idx.get(3), bits({3, 4}));
}

TEST(BoolFilterIndex, BothValuesOfOneDocument) {
  // The first bitmap holds the documents with true, the second those with false. Document 0 is in
  // both, so neither can be derived as the complement of the other.
  BoolFilterIndex idx{bits({0, 2}), bits({0, 1})};
  EXPECT_EQ(idx.get(true), bits({0, 2}));
  EXPECT_EQ(idx.get(false), bits({0, 1}));
}

}  // namespace
}  // namespace halvex::index
