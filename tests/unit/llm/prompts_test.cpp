// Conversation prompts and their byte budgets, and the server-sent-event reader.
#include "llm/prompts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "llm/sse_reader.hpp"

namespace halvex::llm {
namespace {

// Compared byte for byte, including the indentation, because these characters count towards the
// budget: 191 bytes here and 37 in the two later headings make the 228 used below.
const std::string kHead =
    "\n            Rewrite the follow-up question on top of a human-assistant conversation "
    "history as a standalone question that encompasses all pertinent context.\n        "
    "\n\n<Conversation history>\n";

TEST(StandalonePrompt, BudgetDropsOldestWholeLines) {
  const std::vector<ChatMessage> history = {{"user", "a\"b"}, {"assistant", "c"}};
  // Lines: {"user":"a\"b"} (15 bytes + 1), {"assistant":"c"} (17 + 1).
  struct Case {
    std::uint64_t max_bytes;
    std::string lines;
  };
  const std::uint64_t fixed = 228 + 1;  // question "q"
  // Both lines need 16 + 18 = 34 bytes. At 33 the older one goes as a whole, at 17 the newer one
  // no longer fits either. The fixed text and the question are written even when the budget is 0.
  const Case cases[] = {
      {fixed + 34, "{\"user\":\"a\\\"b\"}\n{\"assistant\":\"c\"}\n"},
      {fixed + 33, "{\"assistant\":\"c\"}\n"},
      {fixed + 18, "{\"assistant\":\"c\"}\n"},
      {fixed + 17, ""},
      {0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(build_standalone_question_prompt(history, "q", c.max_bytes),
              kHead + c.lines + "\n\n<Question>\nq\n\n<Standalone question>\n");
  }
}

TEST(RagPrompt, BudgetVectorFieldsAndSystemPrompt) {
  const boost::json::value big = boost::json::parse(R"({"id":"1","text":"xxxxxxxxxxxxxxxxxxxx"})");
  const boost::json::value small = boost::json::parse(R"({"id":"2","vec":[1,2]})");
  const boost::json::value plain = boost::json::parse(R"("not an object")");
  ConversationModel model;
  // The headings and the empty list take 32 bytes and the question 1, which leaves 31.
  // `{"id":"2"}` costs 11 and the plain string 16, together 27. The cost is taken after `vec` is
  // removed; with it, the two would need 39.
  model.max_bytes = 32 + 1 + 31;  // question "q"; room for `{"id":"2"}`+1 and more, not the big
  auto m = build_rag_prompt({"vec"}, {&small, &plain, &big}, model, "q");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].role, "user");
  EXPECT_EQ(m[0].content,
            "<Data>\n[{\"id\":\"2\"},\"not an object\"]\n\n<Question>\nq\n\n<Answer>");
  // A document over the budget stops the list even when later ones would fit.
  m = build_rag_prompt({"vec"}, {&big, &small}, model, "q");
  EXPECT_EQ(m[0].content, "<Data>\n[]\n\n<Question>\nq\n\n<Answer>");
  // An empty system prompt is still a set one, so a system message with empty content comes first.
  model.system_prompt = "";
  m = build_rag_prompt({}, {}, model, "q");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (ChatMessage{"system", ""}));
}

TEST(SseReader, BlocksAcrossReads) {
  // Builds one data line without the blank line that ends a block, so each step decides when the
  // block is complete.
  const auto d = [](std::string t) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + t + "\"}}]}";
  };
  struct Step {
    std::string piece;
    std::string text;
    bool done;
  };
  const std::vector<Step> steps = {
      {d("a") + "\n\n" + d("b") + "\n\n" + d("c") + "\n\n", "abc", false},
      {d("sp"), "", false},
      {"lit\n\n", "", false},  // "sp" + "lit": the payload is not JSON any more
      {d("x") + "\r\n\n: comment\n\ndata: {\"choices\":[]}\n\n", "x", false},
      {"data: [DONE]\n\n", "", true},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xc3", "", false},
      {std::string("\xa9") + "\"}}]}\n\n", "caf\xc3\xa9", false},
      {d("bad\xff") + "\n\n", "bad\xef\xbf\xbd", false},
      {d("tail"), "", false},  // never ended: dropped
  };
  // One reader takes all the steps in order. Bytes without a closing blank line wait for the next
  // feed, which is how the two bytes of "é", split between steps, come out whole. Invalid bytes
  // turn into U+FFFD once the block is complete.
  SseReader reader;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.piece);
    auto r = reader.feed(s.piece);
    EXPECT_EQ(r.text, s.text);
    EXPECT_EQ(r.done, s.done);
  }
}

}  // namespace
}  // namespace halvex::llm
