// BodyChannel: a streamed response body fed by a producer thread through a bounded queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/http_types.hpp"

namespace halvex::server {

// The producer's end. push blocks while the queue holds `capacity` chunks and fails once the
// response body (the consumer) is gone; close() ends the body after the queued chunks. A slow
// client thus slows the producer instead of filling memory, and a gone one stops it. A channel
// dropped without close() (its job never ran, or stopped) leaves the body broken.
class BodyChannel {
 public:
  explicit BodyChannel(std::size_t capacity = 32);
  ~BodyChannel();
  BodyChannel(const BodyChannel&) = delete;
  BodyChannel& operator=(const BodyChannel&) = delete;

  // The response body reading this channel; one per channel.
  std::shared_ptr<BodyStream> reader();

  bool push(std::string chunk);
  void close();
  // The client has gone (the body was abandoned or dropped before its end).
  bool consumer_gone() const;
  // Chunks pushed and not yet read; a push waits while this is at the capacity.
  std::size_t queued() const;
  std::size_t capacity() const;

 private:
  struct Shared;
  class Reader;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvex::server
