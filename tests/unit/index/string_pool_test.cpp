// StringPool: sealed blocks shared by copies, block joining, lookups across block edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "index/doc_column_strings.hpp"

namespace halvex::index {
namespace {

std::vector<std::string> strings_of(const StringPool& p) { return p.to_vector(); }

std::string concatenated(const StringPool& p) {
  std::string out(p.byte_size(), '\0');
  p.copy_bytes(out.data());
  return out;
}

// Appends and seals in random steps and checks every string, the bytes and equality with a
// pool built in one go, after each step.
TEST(StringPool, SealedInStepsReadsLikeOnePool) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    StringPool pool;
    std::vector<std::string> expected;
    const int steps = 1 + static_cast<int>(rng() % 12);
    for (int step = 0; step < steps; ++step) {
      const int n = static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        // Empty strings land on block edges too.
        std::string s(rng() % 4 == 0 ? 0 : rng() % 30, 'a');
        for (char& c : s) c = static_cast<char>('a' + rng() % 26);
        pool.push_back(s);
        expected.push_back(s);
      }
      // Small join limits leave blocks unjoined as large pools do.
      if (rng() % 3 != 0) pool.seal(rng() % 2 == 0 ? StringPool::kJoinBelow : rng() % 64);
      ASSERT_EQ(strings_of(pool), expected);
      std::string all;
      for (const auto& s : expected) all += s;
      ASSERT_EQ(concatenated(pool), all);
      ASSERT_EQ(pool.byte_size(), all.size());
      ASSERT_TRUE(pool == StringPool::from(expected));
    }
  }
}

TEST(StringPool, CopiesShareSealedBytesAndAppendApart) {
  StringPool a = StringPool::from({"alpha", "", "beta"});
  a.seal();
  StringPool b = a;
  b.push_back("gamma");
  b.seal();
  a.push_back("delta");
  EXPECT_EQ(strings_of(a), (std::vector<std::string>{"alpha", "", "beta", "delta"}));
  EXPECT_EQ(strings_of(b), (std::vector<std::string>{"alpha", "", "beta", "gamma"}));
  EXPECT_FALSE(a == b);
  // The copy's view of a shared string points at the same bytes.
  EXPECT_EQ(a[0].data(), StringPool(a)[0].data());
}

TEST(StringPool, MovedFromPoolIsEmptyAndUsable) {
  StringPool a = StringPool::from({"one", "two"});
  a.seal();
  StringPool b = std::move(a);
  EXPECT_EQ(a.size(), 0u);       // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.byte_size(), 0u);  // NOLINT(bugprone-use-after-move)
  a.push_back("three");          // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(strings_of(a), (std::vector<std::string>{"three"}));
  EXPECT_EQ(strings_of(b), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace halvex::index
