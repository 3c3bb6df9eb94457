// ConversationStore: the recent messages of each conversation, in memory, with a
// time-to-live and a bound on the bytes all of them hold.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "llm/chat_client.hpp"

namespace halvex::llm {

// Any thread; one mutex held only for the in-memory work of one call.
class ConversationStore {
 public:
  // A turn keeps at most this many messages of a conversation.
  static constexpr std::size_t kMaxMessages = 40;
  // The messages of every conversation together; past it the conversations updated longest ago
  // go first, then the oldest messages of the one just written, whose newest turn stays.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{256} << 20;

  explicit ConversationStore(std::uint64_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Appends {"user", question} and {"assistant", answer}, keeps the newest 40, and sets
  // updated_at and ttl. Expires nothing.
  void append_turn(std::string_view conversation_id, std::string question, std::string answer,
                   std::uint64_t ttl, std::uint64_t now);
  // Removes every entry older than its ttl (the whole sweep at most once per distinct `now`),
  // then copies this conversation's messages (empty when it is not held or has expired).
  std::vector<ChatMessage> history(std::string_view conversation_id, std::uint64_t now);
  // The entry becomes exactly `messages` (no trim). Expires nothing.
  void put(std::string_view conversation_id, std::vector<ChatMessage> messages, std::uint64_t ttl,
           std::uint64_t now);
  std::size_t size() const;
  // The bytes the messages held count (their texts and a fixed cost each).
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::vector<ChatMessage> messages;
    std::uint64_t updated_at = 0;
    std::uint64_t ttl = 0;
    std::uint64_t bytes = 0;  // of `messages`
  };
  // Transparent lookup by string_view.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Entries = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  // `e.messages` changed: its count, then the bound kept with `written` evicted last.
  void recount(Entries::iterator written);
  void erase(Entries::iterator it);

  const std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;  // of every entry
  mutable std::mutex mutex_;
  Entries entries_;
  std::optional<std::uint64_t> swept_at_;  // the `now` of the last sweep
};

// Unix time in whole seconds (0 before 1970).
std::uint64_t unix_now();

}  // namespace halvex::llm
