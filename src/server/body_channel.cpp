// BodyChannel: producer and reader over one mutex and condition variable.
#include "server/body_channel.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <mutex>
#include <utility>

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
  std::size_t capacity = 32;
  bool closed = false;
  bool broken = false;  // ended without close()
  bool gone = false;
  // Set by a reader that found nothing ready; called once when a chunk or the end comes.
  std::move_only_function<void()> wake;
  // Set by a producer that found the queue full; called once when a chunk is taken or the
  // reader has gone.
  std::move_only_function<void()> room;

  // Marks the consumer gone; the lock is held. Returns the wake-up of a reader waiting in
  // poll, to be called once the lock is released: that reader then finds the end.
  std::move_only_function<void()> abandon() {
    gone = true;
    chunks.clear();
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
    std::string chunk = std::move(s_->chunks.front());
    s_->chunks.pop_front();
    s_->changed.notify_all();
    room = std::exchange(s_->room, nullptr);
    return chunk;
  }

  std::shared_ptr<Shared> s_;
};

BodyChannel::BodyChannel(std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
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
    const bool room = shared_->changed.wait_for(lock, body_stall_limit(), [&] {
      return shared_->gone || shared_->closed || shared_->chunks.size() < shared_->capacity;
    });
    if (shared_->gone || shared_->closed) return false;
    if (room) {
      shared_->chunks.push_back(std::move(chunk));
      taken = true;
    } else {
      // A reader that takes nothing for so long may never read again: the body ends broken
      // (no last chunk), and the producer's thread is free.
      shared_->closed = true;
      shared_->broken = true;
      shared_->chunks.clear();
    }
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
  return taken;
}

BodyChannel::Offer BodyChannel::offer(std::string& chunk,
                                      std::move_only_function<void()> on_room) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->gone || shared_->closed) return Offer::refused;
    if (shared_->chunks.size() >= shared_->capacity) {
      shared_->room = std::move(on_room);
      return Offer::full;
    }
    shared_->chunks.push_back(std::move(chunk));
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

std::size_t BodyChannel::capacity() const { return shared_->capacity; }

}  // namespace halvex::server
