// BodyChannel: a streamed response body fed by a producer thread through a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/http_types.hpp"

namespace halvex::server {

// How long a push waits at most for the reader to take a chunk from a full queue.
// HALVEX_TEST_BODY_STALL_MS overrides it (a test's client that never reads).
std::chrono::milliseconds body_stall_limit();

// The producer's end. push blocks while the queue holds `capacity` chunks and fails once the
// response body (the consumer) is gone, or when the reader has taken nothing for the stall
// limit: the body then ends broken. close() ends the body after the queued chunks. A slow
// client thus slows the producer instead of filling memory, and a gone one, or one that never
// reads, stops it. A channel dropped without close() (its job never ran, or stopped) leaves
// the body broken.
class BodyChannel {
 public:
  explicit BodyChannel(std::size_t capacity = 32);
  ~BodyChannel();
  BodyChannel(const BodyChannel&) = delete;
  BodyChannel& operator=(const BodyChannel&) = delete;

  // The response body reading this channel; one per channel.
  std::shared_ptr<BodyStream> reader();

  // False when the chunk was not taken (the client has gone or stalled, or after close()).
  bool push(std::string chunk);

  // push without the wait, for a producer that gives its thread back while its reader is
  // slow: `taken` (the chunk was moved in), `full` (the chunk stays with the caller, and
  // `on_room` is called once, from the reader's thread, when the reader has taken a chunk or
  // has gone: the producer offers again from a thread of its own) or `refused` (the client has
  // gone, or after close()).
  enum class Offer { taken, full, refused };
  Offer offer(std::string& chunk, std::move_only_function<void()> on_room);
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
