// ConversationStore: trimming and expiry.
#include "llm/conversation_store.hpp"

#include <chrono>

namespace halvex::llm {

void ConversationStore::append_turn(std::string_view conversation_id, std::string question,
                                    std::string answer, std::uint64_t ttl, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[std::string(conversation_id)];
  e.messages.push_back({"user", std::move(question)});
  e.messages.push_back({"assistant", std::move(answer)});
  if (e.messages.size() > kMaxMessages) {
    e.messages.erase(
        e.messages.begin(),
        e.messages.begin() + static_cast<std::ptrdiff_t>(e.messages.size() - kMaxMessages));
  }
  e.updated_at = now;
  e.ttl = ttl;
}

std::vector<ChatMessage> ConversationStore::history(std::string_view conversation_id,
                                                    std::uint64_t now) {
  // An age above ttl expires; a clock set back keeps the entry.
  const auto expired = [now](const Entry& e) {
    return now > e.updated_at && now - e.updated_at > e.ttl;
  };
  std::lock_guard lock(mutex_);
  // Ages change only when the second does: one sweep per distinct `now`, and the entry asked
  // for is judged on its own, so a read costs a lookup however many conversations are held.
  if (!swept_at_ || *swept_at_ != now) {
    std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second); });
    swept_at_ = now;
  }
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return {};
  if (expired(it->second)) {
    entries_.erase(it);
    return {};
  }
  return it->second.messages;
}

void ConversationStore::put(std::string_view conversation_id, std::vector<ChatMessage> messages,
                            std::uint64_t ttl, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(conversation_id), Entry{std::move(messages), now, ttl});
}

std::size_t ConversationStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace halvex::llm
