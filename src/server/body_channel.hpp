// BodyChannel: a streamed response body fed by a producer thread through a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http_types.hpp"

namespace halvex::server {

class UnreadAnswerHold;

// How long a push waits at most for the reader to take a chunk from a full queue.
// HALVEX_TEST_BODY_STALL_MS overrides it (a test's client that never reads).
std::chrono::milliseconds body_stall_limit();

// The producer's end. push blocks while the queue holds `capacity` chunks and fails once the
// response body (the consumer) is gone, or when the reader has taken nothing for the stall
// limit: the body then ends broken. close() ends the body after the queued chunks. A slow
// client thus slows the producer instead of filling memory, and a gone one, or one that never
// reads, stops it. A channel dropped without close() (its job never ran, or stopped) leaves
// the body broken.
//
// With a hold on the unread-answer ledger (open_answer_hold), the queued chunks' bytes count
// on it too: a chunk is taken while the hold may grow by it within its key's half and the
// bound (hold_within), and always into an empty queue (force), so that a stream goes on one
// chunk at a time whatever the others hold; otherwise the queue counts as full. The hold
// shrinks as the reader takes chunks, and holds nothing once the body has ended or was
// abandoned.
class BodyChannel {
 public:
  explicit BodyChannel(std::size_t capacity = 32);
  // `hold` from open_answer_hold (server/unread_answers.hpp).
  BodyChannel(std::size_t capacity, std::unique_ptr<UnreadAnswerHold> hold);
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
  // gone, or after close()). When full, `at_full` (if given) tells what the queue held.
  enum class Offer { taken, full, refused };
  struct Queued {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
  };
  Offer offer(std::string& chunk, std::move_only_function<void()> on_room,
              Queued* at_full = nullptr);
  void close();
  // The client has gone (the body was abandoned or dropped before its end).
  bool consumer_gone() const;
  // Chunks pushed and not yet read; a push waits while this is at the capacity.
  std::size_t queued() const;
  // Their bytes.
  std::uint64_t queued_bytes() const;
  std::size_t capacity() const;

 private:
  struct Shared;
  class Reader;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvex::server
