// Conversation prompts and their byte budgets.
#include "llm/prompts.hpp"

#include <boost/json.hpp>

#include "common/json_write.hpp"

namespace halvex::llm {
namespace {

// Builds the two conversation prompts within a byte budget. Each builder first subtracts the fixed
// text and the question from max_bytes, then fills the remaining room with whole history lines or
// documents. History loses its oldest entries, while documents are taken from the front until one
// does not fit. The fixed text and the question are always written, so a max_bytes smaller than
// these is exceeded. The size constants must change together with the literals they count.
constexpr std::string_view kStandaloneHead =
    "\n            Rewrite the follow-up question on top of a human-assistant conversation "
    "history as a standalone question that encompasses all pertinent context.\n        ";
// The four fixed pieces of the standalone prompt: 166 + 25 + 13 + 24 bytes.
constexpr std::uint64_t kStandaloneFixed = 228;
// "<Data>\n" "[" "]" "\n\n<Question>\n" "\n\n<Answer>"
constexpr std::uint64_t kRagFixed = 32;

// Stops at 0 instead of wrapping around, which would turn an overspent budget into an almost
// unlimited one.
std::uint64_t budget(std::uint64_t max_bytes, std::uint64_t used) {
  return max_bytes > used ? max_bytes - used : 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::string build_standalone_question_prompt(const std::vector<ChatMessage>& history,
                                             std::string_view question, std::uint64_t max_bytes) {
  std::vector<std::string> lines;
  lines.reserve(history.size());
  std::uint64_t total = 0;
  // Each message becomes an object with the role as key and the content as value. JSON escapes
  // line breaks in the content, and the extra 1 counts the newline added after each line.
  for (const auto& m : history) {
    common::JsonWriter w;
    w.begin_object();
    w.member_string(m.role, m.content);
    w.end_object();
    lines.push_back(w.take());
    total += lines.back().size() + 1;
  }
  // With max_bytes 300 and a 20-byte question, room is 300 - 248 = 52. Lines costing 31, 21 and 26
  // total 78, so the first is dropped and the remaining 47 fit.
  const std::uint64_t room = budget(max_bytes, saturating_add(question.size(), kStandaloneFixed));
  std::size_t first = 0;
  while (first < lines.size() && total > room) total -= lines[first++].size() + 1;

  std::string out(kStandaloneHead);
  out += "\n\n<Conversation history>\n";
  for (std::size_t i = first; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  out += "\n\n<Question>\n";
  out += question;
  out += "\n\n<Standalone question>\n";
  return out;
}

std::vector<ChatMessage> build_rag_prompt(const std::vector<std::string>& vector_fields,
                                          const std::vector<const boost::json::value*>& documents,
                                          const ConversationModel& model,
                                          std::string_view question) {
  std::uint64_t used = saturating_add(question.size(), kRagFixed);
  if (model.system_prompt) used = saturating_add(used, model.system_prompt->size());
  const std::uint64_t room = budget(model.max_bytes, used);
  std::string data;
  std::uint64_t spent = 0;
  bool first = true;
  for (const boost::json::value* doc : documents) {
    std::string text;
    if (doc->is_object() && !vector_fields.empty()) {
      // The documents belong to the caller and are const, so fields are erased from a copy; only
      // top-level members are removed.
      boost::json::object copy = doc->get_object();
      for (const auto& f : vector_fields) copy.erase(f);
      text = common::write_json(boost::json::value(std::move(copy)));
    } else {
      text = common::write_json(*doc);
    }
    // Stops at the first document that does not fit, even if a later one would: with room 48,
    // texts of 20, 30 and 5 bytes keep only the first, as 21 + 31 exceeds 48.
    if (spent + text.size() + 1 > room) break;
    spent += text.size() + 1;
    if (!first) data += ',';
    first = false;
    data += text;
  }
  std::vector<ChatMessage> out;
  if (model.system_prompt) out.push_back({"system", *model.system_prompt});
  std::string user = "<Data>\n[";
  user += data;
  user += "]\n\n<Question>\n";
  user += question;
  user += "\n\n<Answer>";
  out.push_back({"user", std::move(user)});
  return out;
}

}  // namespace halvex::llm
