// ChunkChannel: a bounded hand-over of body pieces from a blocking-pool job to a streamed
// response, and ChannelBody, the response's end of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/http_types.hpp"

namespace halvex::server {

// At most `capacity` chunks wait, so a slow reader slows the producer instead of filling
// memory. The producer calls send() and finally finish(); the reader receive().
class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t capacity = 64) : capacity_(capacity) {}

  // Waits for room; false once the reader is gone.
  bool send(std::string chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < capacity_ || closed_; });
    if (closed_) return false;
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  std::optional<std::string> receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (queue_.empty()) return std::nullopt;
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return chunk;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    changed_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool finished_ = false;
  bool closed_ = false;
};

// Dropping it (the client went away) stops the producer at its next send.
class ChannelBody final : public BodyStream {
 public:
  explicit ChannelBody(std::shared_ptr<ChunkChannel> channel) : channel_(std::move(channel)) {}
  ~ChannelBody() override { channel_->close(); }
  std::optional<std::string> next() override { return channel_->receive(); }

 private:
  std::shared_ptr<ChunkChannel> channel_;
};

}  // namespace halvex::server
