// BodyChannel: a streamed response body fed by a producer thread through a bounded queue.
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

// The producer's end. push blocks while the queue holds `capacity` chunks and fails once the
// response body (the consumer) is gone; close() ends the body after the queued chunks.
class BodyChannel {
 public:
  explicit BodyChannel(std::size_t capacity = 32);

  // The response body reading this channel; one per channel.
  std::shared_ptr<BodyStream> reader();

  bool push(std::string chunk);
  void close();
  // The client has gone (the body was dropped before its end).
  bool consumer_gone() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> chunks;
    std::size_t capacity = 32;
    bool closed = false;
    bool gone = false;
  };
  class Reader;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvex::server
