// BodyChannel: producer and reader over one mutex and condition variable.
#include "server/body_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace halvex::server {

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
    std::lock_guard lock(s_->mutex);
    if (!s_->closed || !s_->chunks.empty()) (void)s_->abandon();
    s_->wake = nullptr;
  }

  bool may_wait() const override { return true; }

  bool broken() const override {
    std::lock_guard lock(s_->mutex);
    return s_->broken;
  }

  void abandon() override {
    std::move_only_function<void()> wake;
    {
      std::lock_guard lock(s_->mutex);
      wake = s_->abandon();
    }
    if (wake) wake();
  }

  std::optional<std::string> next() override {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->chunks.empty() || s_->closed || s_->gone; });
    if (s_->chunks.empty()) return std::nullopt;
    return pop();
  }

  Poll poll(std::string& piece, std::move_only_function<void()> wake) override {
    std::lock_guard lock(s_->mutex);
    if (!s_->chunks.empty()) {
      piece = pop();
      return Poll::piece;
    }
    if (s_->closed || s_->gone) return Poll::end;
    s_->wake = std::move(wake);
    return Poll::not_yet;
  }

 private:
  // The front chunk; the lock is held.
  std::string pop() {
    std::string chunk = std::move(s_->chunks.front());
    s_->chunks.pop_front();
    s_->changed.notify_all();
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
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(
        lock, [&] { return shared_->gone || shared_->chunks.size() < shared_->capacity; });
    if (shared_->gone || shared_->closed) return false;
    shared_->chunks.push_back(std::move(chunk));
    shared_->changed.notify_all();
    wake = shared_->take_wake();
  }
  if (wake) wake();
  return true;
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
