// BodyChannel: producer and reader over one mutex and condition variable.
#include "server/body_channel.hpp"

namespace halvex::server {

class BodyChannel::Reader : public BodyStream {
 public:
  explicit Reader(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~Reader() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->closed || !s_->chunks.empty()) s_->gone = true;
    s_->chunks.clear();
    s_->changed.notify_all();
  }

  bool may_wait() const override { return true; }

  void abandon() override {
    std::lock_guard lock(s_->mutex);
    s_->gone = true;
    s_->chunks.clear();
    s_->changed.notify_all();
  }

  std::optional<std::string> next() override {
    std::unique_lock lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->chunks.empty() || s_->closed || s_->gone; });
    if (s_->chunks.empty()) return std::nullopt;
    std::string chunk = std::move(s_->chunks.front());
    s_->chunks.pop_front();
    s_->changed.notify_all();
    return chunk;
  }

 private:
  std::shared_ptr<Shared> s_;
};

BodyChannel::BodyChannel(std::size_t capacity) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
}

std::shared_ptr<BodyStream> BodyChannel::reader() { return std::make_shared<Reader>(shared_); }

bool BodyChannel::push(std::string chunk) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(
      lock, [&] { return shared_->gone || shared_->chunks.size() < shared_->capacity; });
  if (shared_->gone) return false;
  shared_->chunks.push_back(std::move(chunk));
  shared_->changed.notify_all();
  return true;
}

void BodyChannel::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->changed.notify_all();
}

bool BodyChannel::consumer_gone() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->gone;
}

}  // namespace halvex::server
