// An answer built that goes out in pieces: each piece within the stream's share, the key's
// half and the bound, waiting for the ledger's room when there is none; what has not gone out
// counts on the account of answers being built until it goes.
#include "server/answer_pieces.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/unread_answers.hpp"

namespace halvex::server {
namespace {

const UnreadAnswers::Holder kA{"key 1", "aaaa", "/collections/{name}/documents/import"};
const UnreadAnswers::Holder kB{"key 2", "bbbb", "/multi_search"};
const UnreadAnswers::Holder kC{"key 3", "cccc", "/collections"};

std::string body_of(std::size_t n) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body += static_cast<char>('a' + i % 26);
  return body;
}

TEST(AnswerPieces, PiecesStayWithinTheLedgerAndWaitForItsRoom) {
  UnreadAnswers ledger(100);  // a key's half of 50, a stream's share of 50
  common::MemoryAccount built_account("answers_built", 1000, 500);
  const std::string body = body_of(120);
  auto other = ledger.open(kB);
  ASSERT_TRUE(other->hold(50));
  common::MemoryHold built = built_account.open("key 1");
  ASSERT_TRUE(built.hold(body.size()));
  auto stream = answer_in_pieces(body, ledger.open(kA), std::move(built));

  std::string got;
  std::string piece;
  int wakes = 0;
  ASSERT_EQ(stream->poll(piece, [&] { ++wakes; }), BodyStream::Poll::piece);
  EXPECT_EQ(piece.size(), 50u) << "one share";
  EXPECT_EQ(ledger.held(), 100u) << "the piece being written counts";
  EXPECT_EQ(built_account.held(), 70u) << "what has not gone out counts as built";
  got += piece;

  // Another key waits for room; the piece written gives it back, the waiter takes some, and
  // the next piece no longer fits: it waits, and the room given back wakes the reader.
  auto waiter = ledger.open(kC);
  int waiter_ready = 0;
  ASSERT_FALSE(waiter->wait(10, [&] { ++waiter_ready; }));
  EXPECT_EQ(stream->poll(piece, [&] { ++wakes; }), BodyStream::Poll::not_yet);
  EXPECT_EQ(waiter_ready, 1);
  EXPECT_EQ(ledger.held(), 60u);
  EXPECT_EQ(wakes, 0);
  waiter->release();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(ledger.held(), 100u) << "the grant holds the piece's room";
  ASSERT_EQ(stream->poll(piece, [&] { ++wakes; }), BodyStream::Poll::piece);
  EXPECT_EQ(piece.size(), 50u);
  got += piece;
  EXPECT_EQ(built_account.held(), 20u);

  ASSERT_EQ(stream->poll(piece, [&] { ++wakes; }), BodyStream::Poll::piece);
  EXPECT_EQ(piece.size(), 20u);
  got += piece;
  EXPECT_EQ(built_account.held(), 0u);
  EXPECT_EQ(stream->poll(piece, [&] { ++wakes; }), BodyStream::Poll::end);
  EXPECT_EQ(got, body) << "byte for byte";
  EXPECT_EQ(ledger.held(), 50u) << "the last piece written is given back";
  EXPECT_FALSE(stream->broken());
}

TEST(AnswerPieces, AnAbandonedAnswerGivesBackWhatItHolds) {
  UnreadAnswers ledger(100);
  common::MemoryAccount built_account("answers_built", 1000, 500);
  common::MemoryHold built = built_account.open("key 1");
  built.keep(2000);  // past the account's bounds: the bytes exist
  EXPECT_EQ(built_account.held(), 2000u);
  auto stream = answer_in_pieces(body_of(2000), ledger.open(kA), std::move(built));
  auto first = stream->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 50u);
  EXPECT_EQ(ledger.held(), 50u);
  stream->abandon();
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(built_account.held(), 0u);
  EXPECT_TRUE(stream->broken());
  EXPECT_FALSE(stream->next());
}

}  // namespace
}  // namespace halvex::server
