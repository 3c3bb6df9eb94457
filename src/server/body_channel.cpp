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

struct BodyChannel::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> chunks;
  std::uint64_t queued_bytes = 0;  // of `chunks`
  std::size_t capacity = 32;
  // The queued bytes' share of the unread-answer ledger; null: the count bounds the queue alone.
  std::unique_ptr<UnreadAnswerHold> hold;
  bool closed = false;
  bool broken = false;  // ended without close()
  bool gone = false;
  // Set by a reader that found nothing ready; called once when a chunk or the end comes.
  std::move_only_function<void()> wake;
  // Set by a producer that found the queue full; called once when a chunk is taken or the
  // reader has gone.
  std::move_only_function<void()> room;

  // Whether a chunk of `bytes` may be queued now, its room then taken on the hold; the lock is
  // held. Nothing the ledger calls comes back to the channel: a hold that shrinks grants the
  // answers waiting for room, whose calls post to their connections.
  // The chunk at the front, which the reader takes next, counts for the stream's key only: a
  // stream may always queue one chunk, and what that passes goes past its key's half, never
  // into the other keys' room.
  bool admit(std::size_t bytes) {
    if (chunks.size() >= capacity) return false;
    if (!hold) return true;
    if (chunks.empty()) {
      hold->force(queued_bytes + bytes, bytes);
      return true;
    }
    return hold->hold_within(queued_bytes + bytes, chunks.front().size());
  }
  // The lock is held; after admit().
  void enqueue(std::string chunk) {
    queued_bytes += chunk.size();
    chunks.push_back(std::move(chunk));
  }
  // The lock is held; the queue is not empty.
  std::string dequeue() {
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    queued_bytes -= chunk.size();
    // Less in all and for the key: always taken.
    if (hold) hold->force(queued_bytes, chunks.empty() ? 0 : chunks.front().size());
    return chunk;
  }
  // The lock is held.
  void drop_queued() {
    chunks.clear();
    queued_bytes = 0;
    if (hold) hold->force(0);
  }

  // Marks the consumer gone; the lock is held. Returns the wake-up of a reader waiting in
  // poll, to be called once the lock is released: that reader then finds the end.
  std::move_only_function<void()> abandon() {
    gone = true;
    drop_queued();
    changed.notify_all();
    return std::exchange(wake, nullptr);
  }
  // The wake-up to call once the lock is released.
  std::move_only_function<void()> take_wake() { return std::exchange(wake, nullptr); }
};

class BodyChannel::Reader final : public BodyStream {
 public:
  explicit Reader(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~Reader() override {
    std::move_only_function<void()> room;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->closed || !s_->chunks.empty()) (void)s_->abandon();
      s_->wake = nullptr;
      room = std::exchange(s_->room, nullptr);
    }
    if (room) room();
  }

  bool may_wait() const override { return true; }

  bool broken() const override {
    std::lock_guard lock(s_->mutex);
    return s_->broken;
  }

  void abandon() override {
    std::move_only_function<void()> wake;
    std::move_only_function<void()> room;
    {
      std::lock_guard lock(s_->mutex);
      wake = s_->abandon();
      // The producer waiting for room learns of the end from its next offer.
      room = std::exchange(s_->room, nullptr);
    }
    if (wake) wake();
    if (room) room();
  }

  std::optional<std::string> next() override {
    std::move_only_function<void()> room;
    std::optional<std::string> chunk;
    {
      std::unique_lock lock(s_->mutex);
      s_->changed.wait(lock, [&] { return !s_->chunks.empty() || s_->closed || s_->gone; });
      if (s_->chunks.empty()) return std::nullopt;
      chunk = pop(room);
    }
    if (room) room();
    return chunk;
  }

  Poll poll(std::string& piece, std::move_only_function<void()> wake) override {
    std::move_only_function<void()> room;
    Poll outcome = Poll::piece;
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->chunks.empty()) {
        piece = pop(room);
      } else if (s_->closed || s_->gone) {
        outcome = Poll::end;
      } else {
        s_->wake = std::move(wake);
        outcome = Poll::not_yet;
      }
    }
    if (room) room();
    return outcome;
  }

 private:
  // The front chunk, and the producer's call for room to be made once the lock is released;
  // the lock is held.
  std::string pop(std::move_only_function<void()>& room) {
    std::string chunk = s_->dequeue();
    s_->changed.notify_all();
    room = std::exchange(s_->room, nullptr);
    return chunk;
  }

  std::shared_ptr<Shared> s_;
};

BodyChannel::BodyChannel(std::size_t capacity) : BodyChannel(capacity, nullptr) {}

BodyChannel::BodyChannel(std::size_t capacity, std::unique_ptr<UnreadAnswerHold> hold)
    : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
  shared_->hold = std::move(hold);
}

BodyChannel::~BodyChannel() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->broken = true;
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
}

std::shared_ptr<BodyStream> BodyChannel::reader() { return std::make_shared<Reader>(shared_); }

bool BodyChannel::push(std::string chunk) {
  std::move_only_function<void()> wake;
  bool taken = false;
  {
    std::unique_lock lock(shared_->mutex);
    // Checked in this order, so that room is taken only for a chunk that is then queued.
    const bool room = shared_->changed.wait_for(lock, body_stall_limit(), [&] {
      return shared_->gone || shared_->closed || shared_->admit(chunk.size());
    });
    if (shared_->gone || shared_->closed) return false;
    if (room) {
      shared_->enqueue(std::move(chunk));
      taken = true;
    } else {
      // A reader that takes nothing for so long may never read again: the body ends broken
      // (no last chunk), and the producer's thread is free.
      shared_->closed = true;
      shared_->broken = true;
      shared_->drop_queued();
    }
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
  return taken;
}

BodyChannel::Offer BodyChannel::offer(std::string& chunk, std::move_only_function<void()> on_room,
                                      Queued* at_full) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gone || shared_->closed) return Offer::refused;
    if (!shared_->admit(chunk.size())) {
      if (at_full != nullptr) *at_full = Queued{shared_->chunks.size(), shared_->queued_bytes};
      shared_->room = std::move(on_room);
      return Offer::full;
    }
    shared_->enqueue(std::move(chunk));
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
  return Offer::taken;
}

void BodyChannel::close() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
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

std::size_t BodyChannel::capacity() const { return shared_->capacity; }

}  // namespace halvex::server
