// Memory admission of bulk imports: the 70% budget, saturation, unknown figures, and the
// available-memory figure read from /proc/meminfo text.
#include "services/import_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace halvex::services {
namespace {

// Gives fixed memory figures to the import admission check, the meminfo parser and the limit
// check, and compares their answers, message text included. Two tests use the machine's real
// available memory instead. The share test also depends on the total kept across shares: grow_to
// adds to it, a move keeps it the same, and destroying a share gives its bytes back, so its steps
// must run in this order from a total of 0.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// The caller passes each figure in whole megabytes, so the expected rounding is visible in the
// table and not hidden here.
std::string refusal(std::uint64_t payload_mb, std::uint64_t factor, std::uint64_t required_mb,
                    std::uint64_t available_mb, std::uint64_t budget_mb) {
  return "Insufficient memory to accept import: payload " + std::to_string(payload_mb) +
         " MB \u00d7 " + std::to_string(factor) + "x build overhead \u2248 " +
         std::to_string(required_mb) + " MB peak required, but only " +
         std::to_string(available_mb) +
         " MB available (70% safety margin = " + std::to_string(budget_mb) +
         " MB). Delete a collection or restart.";
}

TEST(CheckImportMemory, TableOfCases) {
  struct Case {
    const char* what;
    std::uint64_t available;
    std::uint64_t payload;
    std::uint64_t factor;
    std::optional<std::string> expected;  // nullopt: admitted
  };
  // 70% of 10 GiB is 7168 MB: a factor of 6 needs 6144 MB and fits, 8 needs 8192 MB and does not.
  // A budget of 70 MB passed by one byte is refused although the message, rounded down, shows 70
  // against 70. 2^63 x 2 is one more than 64 bits can hold, so it saturates instead of wrapping to
  // 0, which would be admitted.
  const Case cases[] = {
      {"unknown figure (0) admits everything", 0, UINT64_MAX, UINT64_MAX, std::nullopt},
      {"unknown figure (max) admits everything", UINT64_MAX, UINT64_MAX, 6, std::nullopt},
      {"zero payload is admitted with no memory at all", 1, 0, 6, std::nullopt},
      {"1 GiB x 6 fits 70% of 10 GiB", 10 * kGiB, kGiB, 6, std::nullopt},
      {"1 GiB x 8 does not", 10 * kGiB, kGiB, 8, refusal(1024, 8, 8192, 10240, 7168)},
      {"required equal to the budget is admitted", 100 * kMiB, 70 * kMiB, 1, std::nullopt},
      {"one byte over the budget is refused", 100 * kMiB, 70 * kMiB + 1, 1,
       refusal(70, 1, 70, 100, 70)},
      {"factor 0 requires nothing", kMiB, UINT64_MAX, 0, std::nullopt},
      {"payload x factor overflow saturates and is refused", 10 * kGiB, UINT64_MAX / 2 + 1, 2,
       refusal((UINT64_MAX / 2 + 1) / kMiB, 2, UINT64_MAX / kMiB, 10240, 7168)},
      // 2^60 x 70 overflows: the margin saturates, as the budget arithmetic requires.
      {"available x 70 saturates", 1ull << 60, 8 * kGiB, 6, std::nullopt},
      {"saturated margin still refuses the largest payload", 1ull << 60, UINT64_MAX, 1,
       refusal(UINT64_MAX / kMiB, 1, UINT64_MAX / kMiB, (1ull << 60) / kMiB,
               UINT64_MAX / (100 * kMiB))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_import_memory_with(c.available, c.payload, c.factor), c.expected) << c.what;
  }
}

TEST(CheckImportMemory, ReadsTheMachinesFigure) {
  // Whatever this machine has, a zero payload is admitted and the figure is known on Linux.
  EXPECT_EQ(check_import_memory(0, 6), std::nullopt);
  EXPECT_GT(available_memory_bytes(), 0u);
}

TEST(AvailableMemory, FromMeminfoText) {
  struct Case {
    const char* what;
    const char* text;
    std::uint64_t expected;
  };
  // The older-kernel row gives 10 + 20 + 30 + 5 - 15 = 50 kB. Where Shmem exceeds the sum the
  // result stops at 0 instead of wrapping to a huge figure. An unreadable MemAvailable falls back
  // to the sum, here the 7 kB of MemFree.
  const Case cases[] = {
      {"MemAvailable wins",
       "MemTotal:       16000000 kB\nMemFree:         1000 kB\nMemAvailable:    8000000 kB\n"
       "Buffers:          200 kB\n",
       8000000ull * 1024},
      {"older kernel: free + buffers + cached + reclaimable - shmem",
       "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\nCached: 30 kB\nSReclaimable: 5 kB\n"
       "Shmem: 15 kB\n",
       50 * 1024},
      {"shmem above the sum gives 0", "MemFree: 1 kB\nShmem: 99 kB\n", 0},
      {"no MemFree and no MemAvailable: unknown", "MemTotal: 100 kB\nCached: 30 kB\n", 0},
      {"empty text: unknown", "", 0},
      {"unparsable numbers are skipped", "MemAvailable: lots kB\nMemFree: 7 kB\n", 7 * 1024},
      {"a huge figure saturates", "MemAvailable: 18446744073709551615 kB\n", UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(available_memory_from_meminfo(c.text), c.expected) << c.what;
  }
}

TEST(MemoryLimitRefusal, RefusesOnlyPastTheLimit) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // A limit of 0 means no limit. The two amounts add up to just below 2^64, so the sum itself does
  // not wrap.
  EXPECT_FALSE(memory_limit_refusal(0, UINT64_MAX / 2, UINT64_MAX / 2)) << "no limit";
  EXPECT_FALSE(memory_limit_refusal(10 * kMiB, 6 * kMiB, 4 * kMiB)) << "exactly at the limit";
  // The one byte too many is lost in rounding, so the message reads 6 and 4 against 10 and still
  // refuses.
  EXPECT_EQ(memory_limit_refusal(10 * kMiB, 6 * kMiB, 4 * kMiB + 1),
            "Insufficient memory: using 6 MB, operation needs ~4 MB, limit is 10 MB.");
}

}  // namespace
}  // namespace halvex::services

namespace halvex::services {
namespace {

// Imports side by side are admitted as if one came after the other: a share granted to one is
// taken for the next, until it goes.
TEST(ImportMemoryShare, SharesOfImportsInProgressCountAsTaken) {
  const std::uint64_t available = available_memory_bytes();
  ASSERT_GT(available, 0u);
  // Dividing before multiplying keeps the product from overflowing and loses less than 4 bytes.
  const std::uint64_t payload = available / 10 * 4;  // 40%: one fits the 70% budget, two do not
  // A share still held from elsewhere in the process would upset the totals below.
  EXPECT_EQ(import_memory_admitted(), 0u);
  // Held by pointer so that the share can be ended in the middle of the test.
  auto first = std::make_unique<ImportMemoryShare>();
  EXPECT_EQ(first->grow_to(payload, 1), std::nullopt);
  EXPECT_EQ(import_memory_admitted(), payload);
  ImportMemoryShare second;
  const auto refused = second.grow_to(payload, 1);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("admitted to imports in progress"), std::string::npos) << *refused;
  // A refused request takes nothing, so the total still counts the first share alone.
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_EQ(first->grow_to(payload / 2, 1), std::nullopt) << "a share never shrinks by asking";
  EXPECT_EQ(first->bytes(), payload);
  first.reset();
  EXPECT_EQ(import_memory_admitted(), 0u);
  // The same request that was refused above is granted now that the first share has been returned.
  EXPECT_EQ(second.grow_to(payload, 1), std::nullopt);
  ImportMemoryShare moved(std::move(second));
  // The move leaves the source at 0. Both objects live to the end of the test, and the bytes are
  // still counted once.
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_EQ(moved.bytes(), payload);
  EXPECT_EQ(import_memory_admitted(), payload);
}

}  // namespace
}  // namespace halvex::services
