// ConversationStore: trimming and expiry.
#include "llm/conversation_store.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace halvex::llm {

namespace {

// Keeps each conversation's messages in a map under one mutex, with a running byte total beside
// it. append_turn and put change an entry and then call recount, which renews its count and evicts
// until the total fits, while history drops expired entries as it reads. The private erase and
// recount take no lock, so their caller must already hold mutex_. bytes_ has to equal the sum of
// the entries' counts, which is why entries leave the map through erase.
std::uint64_t message_bytes(const ChatMessage& m) {
  return sizeof(ChatMessage) + m.role.size() + m.content.size();
}

}  // namespace

void ConversationStore::erase(Entries::iterator it) {
  // Subtracted first, because `it` is invalid once the entry is erased.
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

void ConversationStore::recount(Entries::iterator written) {
  Entry& e = written->second;
  // The old count leaves the total before the new one joins it; a new entry starts at 0.
  bytes_ -= e.bytes;
  e.bytes = 0;
  for (const ChatMessage& m : e.messages) e.bytes += message_bytes(m);
  bytes_ += e.bytes;
  // Each eviction scans the whole map for the smallest updated_at. Erasing other entries leaves
  // `written` and the reference `e` valid.
  while (bytes_ > max_bytes_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it != written &&
          (oldest == entries_.end() || it->second.updated_at < oldest->second.updated_at)) {
        oldest = it;
      }
    }
    // No entry but the written one is left.
    if (oldest == entries_.end()) break;
    erase(oldest);
  }
  // Alone past the bound: its oldest messages go, a question and its answer together.
  std::size_t drop = 0;
  // The last two messages stay even if they alone exceed the bound. Five messages can lose 2, then
  // 1, which leaves 2.
  while (bytes_ > max_bytes_ && e.messages.size() - drop > 2) {
    const std::size_t n = std::min<std::size_t>(2, e.messages.size() - drop - 2);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t b = message_bytes(e.messages[drop + i]);
      e.bytes -= b;
      bytes_ -= b;
    }
    drop += n;
  }
  // The dropped messages are erased in one step, so the rest of the vector shifts once.
  if (drop > 0) {
    e.messages.erase(e.messages.begin(), e.messages.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

void ConversationStore::append_turn(std::string_view conversation_id, std::string question,
                                    std::string answer, std::uint64_t ttl, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.try_emplace(std::string(conversation_id)).first;
  Entry& e = it->second;
  e.messages.push_back({"user", std::move(question)});
  e.messages.push_back({"assistant", std::move(answer)});
  // With 40 messages held, a new turn makes 42 and the oldest two go.
  if (e.messages.size() > kMaxMessages) {
    e.messages.erase(
        e.messages.begin(),
        e.messages.begin() + static_cast<std::ptrdiff_t>(e.messages.size() - kMaxMessages));
  }
  e.updated_at = now;
  e.ttl = ttl;
  recount(it);
}

std::vector<ChatMessage> ConversationStore::history(std::string_view conversation_id,
                                                    std::uint64_t now) {
  // An age above ttl expires; a clock set back keeps the entry.
  const auto expired = [now](const Entry& e) {
    // The first test keeps the unsigned subtraction from wrapping. With updated_at 100 and ttl 60,
    // the entry is kept at 160 and expires at 161.
    return now > e.updated_at && now - e.updated_at > e.ttl;
  };
  std::lock_guard lock(mutex_);
  // Ages change only when the second does: one sweep per distinct `now`, and the entry asked
  // for is judged on its own, so a read costs a lookup however many conversations are held.
  if (!swept_at_ || *swept_at_ != now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken before the erase, which invalidates only the erased iterator.
      const auto next = std::next(it);
      if (expired(it->second)) erase(it);
      it = next;
    }
    swept_at_ = now;
  }
  auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return {};
  if (expired(it->second)) {
    erase(it);
    return {};
  }
  return it->second.messages;
}

void ConversationStore::put(std::string_view conversation_id, std::vector<ChatMessage> messages,
                            std::uint64_t ttl, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.try_emplace(std::string(conversation_id)).first;
  // Stored without the message limit, but recount can still drop the oldest ones if this entry
  // alone passes max_bytes_.
  it->second.messages = std::move(messages);
  it->second.updated_at = now;
  it->second.ttl = ttl;
  recount(it);
}

std::size_t ConversationStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t ConversationStore::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace halvex::llm
