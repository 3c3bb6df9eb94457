// BodyChannel: producer and reader over one mutex and condition variable.
#include "server/body_channel.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "server/unread_answers.hpp"

namespace halvex::server {

std::chrono::milliseconds body_stall_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* v = std::getenv("HALVEX_TEST_BODY_STALL_MS");
    if (v != nullptr && *v != '\0') return std::chrono::milliseconds(std::strtoull(v, nullptr, 10));
    return std::chrono::milliseconds(std::chrono::seconds(60));
  }();
  return limit;
}

using Calls = UnreadAnswers::Granted;

namespace {

// Makes the calls once no lock is held; the list goes with them.
void call_all(Calls& calls) {
  for (auto& call : calls) {
    if (call) call();
  }
  calls.clear();
}

}  // namespace

struct BodyChannel::Shared : std::enable_shared_from_this<BodyChannel::Shared> {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::uint64_t queued_bytes = 0;  // of `chunks`
  std::uint64_t sending = 0;       // the piece the reader took last, until it asks again
  std::uint64_t made = 0;          // what the producer holds for the body outside the queue
  std::size_t capacity = 32;
  // The body's share of the unread-answer ledger; null: the count bounds the queue alone.
  std::unique_ptr<UnreadAnswerHold> hold;
  bool closed = false;
  bool broken = false;  // ended without close()
  bool gone = false;
  // A wait on the ledger is on: its grant wakes the producer (or the pushing thread).
  bool ledger_waiting = false;
  // What the body grows to at most while it holds something (UnreadAnswers::stream_share).
  std::uint64_t hold_share = 0;
  // Set by a reader that found nothing ready; called once when a chunk or the end comes.
  std::move_only_function<void()> wake;
  // Set by a producer that found the queue full; called once when a chunk is taken or the
  // reader has gone.
  std::move_only_function<void()> room;

  // What the hold counts with `queued` bytes queued and `made` made.
  std::uint64_t counted(std::uint64_t queued, std::uint64_t made_now) const {
    return queued + sending + made_now;
  }
  // The hold follows the bytes after a change that gives some back or that already exist; the
  // lock is held, and what the room grants goes to `calls`.
  void recount(Calls& calls) {
    if (hold) hold->force(counted(queued_bytes, made), &calls);
  }

  // What the body holds now.
  std::uint64_t own() const { return counted(queued_bytes, made); }
  // Whether the reader will give some of it back: it has a chunk to take or a piece to write.
  bool reader_gives() const { return !chunks.empty() || sending > 0; }

  // Where a body that would count `target` bytes stands; the lock is held.
  enum class Room { yes, reader, ledger };
  Room room_for(std::uint64_t target, Calls& calls) {
    if (!hold) return Room::yes;
    const std::uint64_t now = own();
    // A stream that holds something grows past its share only as its reader takes.
    if (target > now && now > 0 && target > hold_share && reader_gives()) return Room::reader;
    if (hold->hold_within(target, &calls)) return Room::yes;
    // What the reader gives back wakes the producer; with nothing to give, the wait is the
    // ledger's.
    return reader_gives() ? Room::reader : Room::ledger;
  }
  // Room for between `least` and `most` more bytes made: what it took (counted as made), or 0.
  // While the body holds something, it takes at least half its share (or `most`), so that a
  // producer woken by each take still makes batches of a useful size. The lock is held.
  std::uint64_t take_room(std::uint64_t least, std::uint64_t most) {
    most = std::max(least, most);
    const std::uint64_t now = own();
    if (!hold) {
      made += most;
      return most;
    }
    if (now > 0) {
      least = std::max(least, std::min(most, hold_share / 2));
      const std::uint64_t share_left = hold_share - std::min(hold_share, now);
      if (share_left < least) return 0;
      most = std::min(most, share_left);
    } else {
      most = std::max(least, std::min(most, hold_share));  // one piece may pass the share
    }
    const std::uint64_t held = hold->grow(now + least, now + most);
    if (held == 0) return 0;
    made += held - now;
    return held - now;
  }
  // Waits on the ledger for `target` bytes: true when they are held now (alone among its key's
  // holds, a body may pass the half); else the grant, once the hold took them, ends the wait
  // and calls `then`. The lock is held.
  bool wait_on_ledger(std::uint64_t target, std::move_only_function<void()> then) {
    auto granted = [weak = weak_from_this(), then = std::move(then)]() mutable {
      if (auto self = weak.lock()) {
        Calls calls;
        {
          std::lock_guard lock(self->mutex);
          self->ledger_waiting = false;
          // A body that ended while the room came holds nothing.
          if (self->gone || self->closed) self->recount(calls);
          self->changed.notify_all();
        }
        call_all(calls);
      }
      if (then) then();
    };
    if (hold->wait(target, std::move(granted))) return true;
    ledger_waiting = true;
    return false;
  }
  // Ends a wait on the ledger; its call, to be made (or dropped) once the lock is let go, goes
  // to `calls`. The lock is held.
  void stop_ledger_wait(Calls& calls) {
    if (!ledger_waiting) return;
    ledger_waiting = false;
    calls.push_back(hold->stop_waiting());
  }

  // The lock is held; room was found for it.
  void enqueue(std::string chunk) {
    queued_bytes += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  // The lock is held; the queue is not empty. The chunk is the piece being written from now.
  std::string dequeue(Calls& calls) {
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    queued_bytes -= chunk.size();
    sending = chunk.size();
    recount(calls);
    return chunk;
  }
  // The reader has written the piece it took last; the lock is held. A producer waiting for the
  // reader is woken (a ledger wait only begins once nothing is queued or being written).
  void written(Calls& calls) {
    if (sending == 0) return;
    sending = 0;
    recount(calls);
    changed.notify_all();
    calls.push_back(std::exchange(room, nullptr));
  }
  // The lock is held.
  void drop_queued(Calls& calls) {
    chunks.clear();
    queued_bytes = 0;
    sending = 0;
    made = 0;
    recount(calls);
  }

  // Marks the consumer gone; the lock is held. The calls to make once the lock is let go go to
  // `calls`: the producer waiting for room learns of the end from its next offer.
  void abandon(Calls& calls) {
    gone = true;
    drop_queued(calls);
    changed.notify_all();
    calls.push_back(std::exchange(room, nullptr));
    stop_ledger_wait(calls);
  }
};

class BodyChannel::Reader final : public BodyStream {
 public:
  explicit Reader(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~Reader() override {
    Calls calls;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->closed || !s_->chunks.empty()) {
        s_->abandon(calls);
      } else {
        s_->written(calls);
        calls.push_back(std::exchange(s_->room, nullptr));
      }
      s_->wake = nullptr;
    }
    call_all(calls);
  }

  bool may_wait() const override { return true; }

  bool broken() const override {
    std::lock_guard lock(s_->mutex);
    return s_->broken;
  }

  void abandon() override {
    Calls calls;
    {
      std::lock_guard lock(s_->mutex);
      s_->abandon(calls);
      // A reader waiting in poll then finds the end.
      calls.push_back(std::exchange(s_->wake, nullptr));
    }
    call_all(calls);
  }

  std::optional<std::string> next() override {
    Calls calls;
    std::optional<std::string> chunk;
    {
      std::unique_lock lock(s_->mutex);
      s_->written(calls);
      if (!calls.empty()) {
        lock.unlock();
        call_all(calls);
        lock.lock();
      }
      s_->changed.wait(lock, [&] { return !s_->chunks.empty() || s_->closed || s_->gone; });
      if (!s_->chunks.empty()) chunk = pop(calls);
    }
    call_all(calls);
    return chunk;
  }

  Poll poll(std::string& piece, std::move_only_function<void()> wake) override {
    Calls calls;
    Poll outcome = Poll::piece;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->chunks.empty()) {
        piece = pop(calls);
      } else {
        s_->written(calls);
        if (s_->closed || s_->gone) {
          outcome = Poll::end;
        } else {
          s_->wake = std::move(wake);
          outcome = Poll::not_yet;
        }
      }
    }
    call_all(calls);
    return outcome;
  }

 private:
  // The front chunk, and the producer's call for room; the lock is held.
  std::string pop(Calls& calls) {
    std::string chunk = s_->dequeue(calls);
    s_->changed.notify_all();
    calls.push_back(std::exchange(s_->room, nullptr));
    return chunk;
  }

  std::shared_ptr<Shared> s_;
};

BodyChannel::BodyChannel(std::size_t capacity) : BodyChannel(capacity, nullptr) {}

BodyChannel::BodyChannel(std::size_t capacity, std::unique_ptr<UnreadAnswerHold> hold)
    : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
  shared_->hold = std::move(hold);
  if (shared_->hold) shared_->hold_share = shared_->hold->share();
}

BodyChannel::~BodyChannel() {
  Calls calls;
  Calls dropped;  // the producer's, never made: it is gone
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_ledger_wait(dropped);
    shared_->made = 0;
    shared_->recount(calls);
    if (!shared_->closed) {
      shared_->closed = true;
      shared_->broken = true;
      shared_->changed.notify_all();
      calls.push_back(std::exchange(shared_->wake, nullptr));
    }
  }
  call_all(calls);
  dropped.clear();
}

std::shared_ptr<BodyStream> BodyChannel::reader() { return std::make_shared<Reader>(shared_); }

bool BodyChannel::push(std::string chunk) {
  // A piece larger than the stream's share goes in pieces of the share, each taken as the
  // reader makes room: the reader sees the same bytes.
  const std::uint64_t share = shared_->hold_share;
  if (share > 0 && chunk.size() > share) {
    for (std::size_t at = 0; at < chunk.size(); at += share) {
      if (!push_piece(chunk.substr(at, share))) return false;
    }
    return true;
  }
  return push_piece(std::move(chunk));
}

bool BodyChannel::push_piece(std::string chunk) {
  Calls calls;
  bool taken = false;
  {
    std::unique_lock lock(shared_->mutex);
    Shared& s = *shared_;
    // Checked in this order, so that room is taken only for a chunk that is then queued.
    const auto ready = [&] {
      if (s.gone || s.closed) return true;
      if (s.chunks.size() >= s.capacity || s.ledger_waiting) return false;
      const std::uint64_t target = s.counted(s.queued_bytes + chunk.size(), s.made);
      switch (s.room_for(target, calls)) {
        case Shared::Room::yes:
          return true;
        case Shared::Room::reader:
          return false;
        case Shared::Room::ledger:
          return s.wait_on_ledger(target, nullptr);
      }
      return false;
    };
    const bool room = s.changed.wait_for(lock, body_stall_limit(), ready);
    if (s.gone || s.closed) return false;
    if (room) {
      s.enqueue(std::move(chunk));
      taken = true;
    } else {
      // A reader that takes nothing for so long may never read again: the body ends broken
      // (no last chunk), and the producer's thread is free.
      s.stop_ledger_wait(calls);
      s.closed = true;
      s.broken = true;
      s.drop_queued(calls);
    }
    s.changed.notify_all();
    calls.push_back(std::exchange(s.wake, nullptr));
  }
  call_all(calls);
  return taken;
}

BodyChannel::Offer BodyChannel::offer(std::string& chunk, std::move_only_function<void()> on_room,
                                      Queued* at_full, std::uint64_t made_after) {
  Calls calls;
  Offer outcome = Offer::full;
  {
    std::lock_guard lock(shared_->mutex);
    Shared& s = *shared_;
    if (s.gone || s.closed) return Offer::refused;
    const std::uint64_t target = s.counted(s.queued_bytes + chunk.size(), made_after);
    Shared::Room room = Shared::Room::reader;
    if (s.chunks.size() < s.capacity) room = s.room_for(target, calls);
    if (room == Shared::Room::ledger && s.wait_on_ledger(target, std::move(on_room))) {
      room = Shared::Room::yes;
    }
    if (room == Shared::Room::yes) {
      s.enqueue(std::move(chunk));
      s.made = made_after;
      s.changed.notify_all();
      calls.push_back(std::exchange(s.wake, nullptr));
      outcome = Offer::taken;
    } else {
      if (room == Shared::Room::reader) s.room = std::move(on_room);
      if (at_full != nullptr) *at_full = Queued{s.chunks.size(), s.queued_bytes};
    }
  }
  call_all(calls);
  return outcome;
}

BodyChannel::Reservation BodyChannel::reserve(std::uint64_t least, std::uint64_t most,
                                              std::move_only_function<void()> on_room) {
  Calls calls;
  Reservation out;
  {
    std::lock_guard lock(shared_->mutex);
    Shared& s = *shared_;
    if (s.gone || s.closed) return Reservation{Offer::refused, 0};
    out.bytes = s.take_room(least, most);
    if (out.bytes > 0) {
      out.outcome = Offer::taken;
    } else if (s.reader_gives()) {
      s.room = std::move(on_room);
    } else if (s.wait_on_ledger(s.own() + least, std::move(on_room))) {
      // Granted at once: alone among its key's holds, it may pass the half.
      s.made += least;
      out = Reservation{Offer::taken, least};
    }
  }
  call_all(calls);
  return out;
}

std::uint64_t BodyChannel::try_reserve(std::uint64_t least, std::uint64_t most) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->gone || shared_->closed) return 0;
  return shared_->take_room(least, most);
}

void BodyChannel::made(std::uint64_t bytes) {
  Calls calls;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gone || shared_->closed) return;
    shared_->made = bytes;
    shared_->recount(calls);
  }
  call_all(calls);
}

void BodyChannel::close() {
  Calls calls;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->made = 0;
    shared_->recount(calls);
    shared_->changed.notify_all();
    calls.push_back(std::exchange(shared_->wake, nullptr));
  }
  call_all(calls);
}

bool BodyChannel::consumer_gone() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->gone;
}

std::size_t BodyChannel::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->chunks.size();
}

std::uint64_t BodyChannel::queued_bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queued_bytes;
}

std::uint64_t BodyChannel::counted_bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counted(shared_->queued_bytes, shared_->made);
}

std::size_t BodyChannel::capacity() const { return shared_->capacity; }

}  // namespace halvex::server
