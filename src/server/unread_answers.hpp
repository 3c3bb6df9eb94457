// The bytes that answers hold from when their handler has built them until their client's
// socket has taken them, all connections together (HTTP/1.1 and HTTP/2, plain and TLS): at
// most the bound (max_unread_answer_bytes) in all, and one key's answers (a scoped key as its
// parent) at most half of it, so that one key's slow readers always leave the other keys half
// the room. A handler's answer never passes them: it fits, is made again once it fits, or goes
// out in pieces (server/answer_pieces.hpp); the start-up refuses a bound below twice
// max_answer_bytes, so one search answer always fits in a key's half. Only a wait is granted
// past the half once its key holds nothing else, and past the bound once nothing else is held:
// a streamed body's piece that cannot be cut (an export's one document) then still goes. Each
// connection has a floor of its own (AnswerFloor: 64 KiB) that its answers fill first without
// asking the ledger, so that small answers never wait behind large ones. The connection
// decides what an answer that does not fit does: a read's is dropped and made again once it
// fits (wait), any other goes out in pieces of the stream's share (server/answer_pieces.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/ledger_holder.hpp"

namespace halvex::server {

class UnreadAnswerHold;
struct Request;

// A connection's own room for the answers it holds, shared by its HTTP/2 streams: what its
// holds take from it counts on no key and in no bound, so a connection's first bytes of
// answers never wait. Used only under the mutex of the ledger whose holds take from it.
class AnswerFloor {
 public:
  static constexpr std::uint64_t kBytes = 64 << 10;
  explicit AnswerFloor(std::uint64_t bytes = kBytes) : free_(bytes) {}
  AnswerFloor(const AnswerFloor&) = delete;
  AnswerFloor& operator=(const AnswerFloor&) = delete;

 private:
  friend class UnreadAnswers;
  std::uint64_t free_;
};

class UnreadAnswers {
 public:
  explicit UnreadAnswers(std::uint64_t bound);
  UnreadAnswers(const UnreadAnswers&) = delete;
  UnreadAnswers& operator=(const UnreadAnswers&) = delete;

  // Set at start-up, before any answer is held.
  void set_bound(std::uint64_t bound);
  std::uint64_t bound() const;
  // What one key's answers may hold: half the bound.
  std::uint64_t key_bound() const;
  // What one streamed answer grows to at most while it holds something (an eighth of the
  // key's half, from 1 to 8 MiB, and never past the half), so that a key's streams that are not
  // read leave its others room: the stream's reader gives it back. A stream that holds nothing may
  // take one piece past it.
  std::uint64_t stream_share() const;

  // Whose answer this is.
  using Holder = LedgerHolder;
  // The calls of waiters that room given back has granted, for a caller that makes them once it
  // holds no lock of its own (a body channel's).
  using Granted = std::list<std::move_only_function<void()>>;

  // A hold of no bytes yet, taking first from `floor` when given (its connection's). The
  // ledger must outlive it.
  std::unique_ptr<UnreadAnswerHold> open(Holder holder = {},
                                         std::shared_ptr<AnswerFloor> floor = nullptr);

  // The key that holds the most, by the route of its largest answer.
  using Largest = LargestHolder;
  Largest largest_holder() const;

  // What the holds keep beyond their floors, in all and for `key`.
  std::uint64_t held() const;
  std::uint64_t held_by(std::string_view key) const;
  std::size_t waiting() const;

 private:
  friend class UnreadAnswerHold;
  struct Waiter {
    UnreadAnswerHold* hold;
    std::uint64_t bytes;
    std::move_only_function<void()> ready;
  };
  struct KeyHolds {
    std::uint64_t bytes = 0;
    std::string label;
    std::string route;  // of its largest answer so far
    std::uint64_t largest = 0;
  };

  // Under mutex_: what of `bytes` the hold's floor would take.
  static std::uint64_t on_floor(const UnreadAnswerHold& hold, std::uint64_t bytes);
  // Under mutex_: whether the hold may hold `bytes`, within its floor, its key's half and the
  // bound; with `alone_may_pass`, past the half when its key holds nothing else, and past the
  // bound when nothing else is held.
  bool fits(const UnreadAnswerHold& hold, std::uint64_t bytes, bool alone_may_pass = false) const;
  void set(UnreadAnswerHold& hold, std::uint64_t bytes);
  // Under mutex_: grants the waiters that fit now, in the order they came; their calls are
  // added to `ready`, to be made once the mutex is let go.
  void grant_waiters(Granted& ready);

  // The grants' calls go to `granted` when given, else they are made before returning.
  bool hold(UnreadAnswerHold& hold, std::uint64_t bytes, Granted* granted);
  void force(UnreadAnswerHold& hold, std::uint64_t bytes, Granted* granted);
  bool wait(UnreadAnswerHold& hold, std::uint64_t bytes, std::move_only_function<void()>& ready);
  std::uint64_t grow(UnreadAnswerHold& hold, std::uint64_t least, std::uint64_t most);
  std::move_only_function<void()> stop_waiting(UnreadAnswerHold& hold);
  void release(UnreadAnswerHold& hold);
  std::uint64_t bytes_of(const UnreadAnswerHold& hold) const;

  std::uint64_t bound_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  std::unordered_map<std::string, KeyHolds> keys_;  // a key is present while it holds
  std::list<Waiter> waiters_;
};

// One answer's share of the ledger; given back when it goes. Used by one thread at a time (a
// connection's strand, or under a body channel's lock); a wait's grant comes from any thread.
class UnreadAnswerHold {
 public:
  ~UnreadAnswerHold();
  UnreadAnswerHold(const UnreadAnswerHold&) = delete;
  UnreadAnswerHold& operator=(const UnreadAnswerHold&) = delete;

  // Holds `bytes` when its floor, its key's half and the bound allow it (true; holding fewer
  // than now always does, and gives the rest back); false leaves the hold as it was.
  bool hold(std::uint64_t bytes) { return owner_->hold(*this, bytes, nullptr); }
  // hold(), and with `granted` the calls of the waiters that what it gives back grants are
  // added there, for the caller to make once it holds no lock (a body channel's).
  bool hold_within(std::uint64_t bytes, UnreadAnswers::Granted* granted = nullptr) {
    return owner_->hold(*this, bytes, granted);
  }
  // Holds `bytes` whatever the bounds: bytes that already exist and that room taken before
  // sized (a body channel's made bytes), or a small answer that must not wait (an error, the
  // health probe). `granted` as for hold_within.
  void force(std::uint64_t bytes, UnreadAnswers::Granted* granted = nullptr) {
    owner_->force(*this, bytes, granted);
  }
  // Grows the hold to as much of `most` bytes as its floor, the key's half and the bound allow,
  // when they allow `least` at least (a wait's grant may have given it `least` already): what
  // it holds then, else 0 (the hold as it was).
  std::uint64_t grow(std::uint64_t least, std::uint64_t most) {
    return owner_->grow(*this, least, most);
  }
  // Holds `bytes` once they fit (past the key's half when its key holds nothing else, past the
  // bound when nothing else is held): true when they do now (`ready` is then left as it was);
  // else `ready` is taken and called once, from the thread that made the room (holding no lock
  // of the ledger's), after the hold took them, or never once the wait is stopped or the hold
  // released first. One wait at a time.
  bool wait(std::uint64_t bytes, std::move_only_function<void()>&& ready) {
    return owner_->wait(*this, bytes, ready);
  }
  // Stops a wait: its call, which then never comes (null when none waits, or its room has
  // come: its call is made or being made). The hold keeps what it holds.
  std::move_only_function<void()> stop_waiting() { return owner_->stop_waiting(*this); }
  // Stops waiting and gives back what the hold holds.
  void release() { owner_->release(*this); }
  std::uint64_t bytes() const { return owner_->bytes_of(*this); }
  // The ledger's UnreadAnswers::stream_share.
  std::uint64_t share() const { return owner_->stream_share(); }

 private:
  friend class UnreadAnswers;
  UnreadAnswerHold(UnreadAnswers& owner, UnreadAnswers::Holder holder,
                   std::shared_ptr<AnswerFloor> floor)
      : owner_(&owner), holder_(std::move(holder)), floor_(std::move(floor)) {}

  UnreadAnswers* owner_;
  UnreadAnswers::Holder holder_;
  std::shared_ptr<AnswerFloor> floor_;  // null: none
  std::uint64_t bytes_ = 0;             // in all, under the owner's mutex
  std::uint64_t on_floor_ = 0;          // of them, taken from the floor; under the owner's mutex
  std::uint64_t passed_ = 0;            // what it grew by over its life, under the owner's mutex
};

// The server's ledger: 512 MiB until the server sets its bound (max_unread_answer_bytes).
UnreadAnswers& unread_answers();

// A hold on the server's ledger for an answer to `request`, whose key it counts for (a scoped
// key as its parent), named by `route` in the refusal's log line: for a streamed answer's
// queue (server/body_channel.hpp).
// `floor`: the connection's, when the hold is its answer's.
std::unique_ptr<UnreadAnswerHold> open_answer_hold(const Request& request, std::string_view route,
                                                   std::shared_ptr<AnswerFloor> floor = nullptr);

}  // namespace halvex::server
