// AnswerBudget on the memory ledger: what answers being built hold together is bounded, one
// key's answers leave room for the others', and an answer gives its room back when it goes.
#include "search/answer_budget.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "search/response_json.hpp"
#include "search/search_response.hpp"

namespace halvex::search {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

SearchResponse answer_of(std::size_t hits, std::size_t bytes) {
  SearchResponse r;
  for (std::size_t i = 0; i < hits; ++i) {
    SearchHit hit;
    hit.set_document(boost::json::object{{"t", std::string(bytes, 'x')}});
    r.hits.push_back(std::move(hit));
  }
  return r;
}

TEST(AnswerBudgetLedger, SmallAnswersTakeNoRoomAndLargeOnesTakeItInSteps) {
  common::MemoryAccount account("answers", 16 * kMiB, 8 * kMiB);
  AnswerBudget small(64 * kMiB, account.open("a"));
  EXPECT_TRUE(small.take(AnswerBudget::kUncounted));
  EXPECT_EQ(account.held(), 0u);
  AnswerBudget large(64 * kMiB, account.open("a"));
  EXPECT_TRUE(large.take(AnswerBudget::kUncounted + 1));
  EXPECT_EQ(account.held(), kMiB);
  EXPECT_TRUE(large.take(kMiB));
  EXPECT_EQ(account.held(), 2 * kMiB);
}

TEST(AnswerBudgetLedger, OneKeysAnswersLeaveRoomForTheOthers) {
  common::MemoryAccount account("answers", 16 * kMiB, 8 * kMiB);
  auto first = std::make_unique<AnswerBudget>(64 * kMiB, account.open("a"));
  ASSERT_TRUE(write_search_response(answer_of(6, kMiB), *first));  // about 6 MiB, kept
  EXPECT_GE(account.held_by("a"), 6 * kMiB);
  // The same key's second answer passes its half: refused for room, not for its size.
  AnswerBudget second(64 * kMiB, account.open("a"));
  auto refused = write_search_response(answer_of(4, kMiB), second);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(second.refused_room());
  EXPECT_FALSE(second.fits(0));
  EXPECT_FALSE(first->refused_room());
  // Another key's answer of the same size is built.
  AnswerBudget other(64 * kMiB, account.open("b"));
  EXPECT_TRUE(write_search_response(answer_of(4, kMiB), other));
  EXPECT_FALSE(other.refused_room());
  // An answer past its own limit is too large, whatever room there is.
  AnswerBudget past_limit(2 * kMiB, account.open("c"));
  EXPECT_FALSE(write_search_response(answer_of(4, kMiB), past_limit));
  EXPECT_FALSE(past_limit.refused_room());
  // Once the first answer goes, its key has room again.
  first.reset();
  AnswerBudget again(64 * kMiB, account.open("a"));
  EXPECT_TRUE(write_search_response(answer_of(4, kMiB), again));
}

// Highlights, includes and facet counts are built before the writer takes them: the check
// that they fit takes their room on the ledger.
TEST(AnswerBudgetLedger, PiecesCheckedBeforeTheWriterTakeTheirRoom) {
  common::MemoryAccount account("answers", 4 * kMiB, 2 * kMiB);
  AnswerBudget first(64 * kMiB, account.open("a"));
  EXPECT_TRUE(first.fits(kMiB + 1));
  EXPECT_EQ(account.held(), 2 * kMiB);
  EXPECT_TRUE(first.take(kMiB + 1));  // the writer finds the room taken
  EXPECT_EQ(account.held(), 2 * kMiB);
  AnswerBudget second(64 * kMiB, account.open("a"));
  EXPECT_FALSE(second.fits(kMiB));
  EXPECT_TRUE(second.refused_room());
  EXPECT_FALSE(second.fits(0));
  AnswerBudget other(64 * kMiB, account.open("b"));
  EXPECT_TRUE(other.fits(2 * kMiB));
}

TEST(AnswerBudgetLedger, WithoutAHoldOnlyTheLimitBounds) {
  AnswerBudget budget(8 * kMiB);
  EXPECT_TRUE(write_search_response(answer_of(6, kMiB), budget));
  EXPECT_FALSE(budget.refused_room());
}

}  // namespace
}  // namespace halvex::search
