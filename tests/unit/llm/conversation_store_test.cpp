// ConversationStore trimming and expiry, and the model registries' order and persistence.
#include "llm/conversation_store.hpp"

#include <gtest/gtest.h>

#include "llm/model_registry.hpp"

namespace halvex::llm {
namespace {

TEST(ConversationStore, KeepsTheNewestFortyMessages) {
  ConversationStore store;
  for (int turn = 1; turn <= 25; ++turn) {
    store.append_turn("c", "q" + std::to_string(turn), "a" + std::to_string(turn), 100, 1);
  }
  const auto h = store.history("c", 1);
  ASSERT_EQ(h.size(), 40u);
  EXPECT_EQ(h.front(), (ChatMessage{"user", "q6"}));
  EXPECT_EQ(h.back(), (ChatMessage{"assistant", "a25"}));
}

TEST(ConversationStore, PutStoresWholeAndTheNextTurnTrims) {
  ConversationStore store;
  std::vector<ChatMessage> sixty(60, ChatMessage{"user", "m"});
  store.put("c", sixty, 100, 1);
  EXPECT_EQ(store.history("c", 1).size(), 60u);
  store.append_turn("c", "q", "a", 100, 1);
  EXPECT_EQ(store.history("c", 1).size(), 40u);
}

TEST(ConversationStore, ExpiryByAgeAcrossConversations) {
  ConversationStore store;
  store.append_turn("zero", "q", "a", 0, 100);
  store.append_turn("other", "q", "a", 5, 100);
  EXPECT_EQ(store.history("zero", 100).size(), 2u);  // age equal to ttl stays
  EXPECT_TRUE(store.history("zero", 101).empty());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.history("never", 101).empty());
  EXPECT_EQ(store.size(), 1u);  // a miss creates nothing
  EXPECT_TRUE(store.history("zero", 106).empty());
  EXPECT_EQ(store.size(), 0u);  // "other" expired on someone else's read
}

TEST(ConversationStore, AReadJudgesItsEntryBetweenSweeps) {
  ConversationStore store;
  store.append_turn("fresh", "q", "a", 10, 100);
  EXPECT_EQ(store.history("fresh", 100).size(), 2u);  // the sweep of second 100
  // Written after that sweep with an older time: expired at 100 although no sweep runs again.
  store.put("stale", {ChatMessage{"user", "m"}}, 10, 50);
  EXPECT_TRUE(store.history("stale", 100).empty());
  EXPECT_EQ(store.size(), 1u);
  // An entry another read would expire in the same second is left for the next sweep.
  store.put("old", {ChatMessage{"user", "m"}}, 10, 50);
  EXPECT_EQ(store.history("fresh", 100).size(), 2u);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.history("fresh", 101).size(), 2u);
  EXPECT_EQ(store.size(), 1u);
}

// Past its bytes the store lets go of the conversations updated longest ago, then of the oldest
// messages of the one just written; its newest turn stays whatever its size.
TEST(ConversationStore, PastItsBytesTheLeastRecentlyUpdatedGoFirst) {
  const std::string answer(1000, 'a');
  const std::uint64_t turn = 2 * sizeof(ChatMessage) + 4 + 1 + 9 + answer.size();  // "q", roles
  ConversationStore store(3 * turn);
  store.append_turn("first", "q", answer, 100, 1);
  store.append_turn("second", "q", answer, 100, 2);
  store.append_turn("third", "q", answer, 100, 3);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.bytes(), 3 * turn);
  // A fourth turn: "first", updated longest ago, goes.
  store.append_turn("second", "q", answer, 100, 4);
  EXPECT_TRUE(store.history("first", 4).empty());
  EXPECT_EQ(store.history("second", 4).size(), 4u);
  EXPECT_EQ(store.history("third", 4).size(), 2u);
  EXPECT_EQ(store.bytes(), 3 * turn);
  // Alone past the bound: every other conversation goes, then its own oldest turns.
  const std::string large(2 * turn, 'l');
  store.append_turn("second", "q", large, 100, 5);
  EXPECT_EQ(store.size(), 1u);
  const auto kept = store.history("second", 5);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.back().content, large);
  EXPECT_LE(store.bytes(), 3 * turn);
  // A turn larger than the bound is kept alone; put() counts as a turn does.
  store.put("restored", {ChatMessage{"user", std::string(4 * turn, 'r')}}, 100, 6);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.history("restored", 6).size(), 1u);
  EXPECT_GT(store.bytes(), 3 * turn);
  // Expiry gives the bytes back.
  EXPECT_TRUE(store.history("restored", 200).empty());
  EXPECT_EQ(store.bytes(), 0u);
}

TEST(ModelRegistry, ListSortsByBytesAndReplaces) {
  NlSearchModelRegistry r;
  for (const char* id : {"b", "a", "ab"}) r.insert(NlSearchModel{.id = id, .model_name = "m"});
  r.insert(NlSearchModel{.id = "a", .model_name = "second"});
  const auto all = r.list();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[0].model_name, "second");
  EXPECT_EQ(all[1].id, "ab");
  EXPECT_EQ(all[2].id, "b");
}

TEST(ModelRegistry, AFailedPersistPublishesNothing) {
  ConversationModelRegistry r;
  const auto refuse = [](const std::vector<ConversationModel>&) -> Status {
    return fail(ErrorKind::Io, "disk full");
  };
  EXPECT_FALSE(r.upsert(ConversationModel{.id = "x", .model_name = "m"}, refuse));
  EXPECT_FALSE(r.get("x"));
  std::vector<ConversationModel> seen;
  ASSERT_TRUE(
      r.upsert(ConversationModel{.id = "x", .model_name = "m"}, [&](const auto& next) -> Status {
        seen = next;
        return {};
      }));
  EXPECT_EQ(seen.size(), 1u);
  auto removed = r.remove("x", refuse);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(r.get("x"));
}

}  // namespace
}  // namespace halvex::llm
