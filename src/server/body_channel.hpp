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
// With a hold on the unread-answer ledger (open_answer_hold), everything the body holds counts
// on it: the queued chunks, the piece the reader took last (until it asks for the next one:
// its connection is writing it) and what the producer says it holds for the body outside the
// queue (`made`: an export's converted documents). The hold grows only within its key's half
// and the bound (hold_within), and past the stream's share (UnreadAnswers::stream_share) only
// when it holds nothing: a producer that would pass them waits for the reader while it has a
// chunk to take or a piece to write, and for the ledger's room once it has neither (a wait on
// the ledger whose grant wakes it; alone among its key's holds, a stream may pass the half, so
// every stream goes on). So a key's streams that are not read hold a share each, and leave the
// key's others room. The hold shrinks as the reader takes and writes chunks, and holds nothing once
// the body has ended or was abandoned.
//
// The ledger's calls made under the channel's lock never call out: what their room grants is
// called once the lock is let go, so a grant may take any channel's lock.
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

  // False when the chunk was not taken (the client has gone or stalled, or after close()). A
  // chunk larger than the stream's share (UnreadAnswers::stream_share) is queued in pieces of
  // it, each as the reader makes room.
  bool push(std::string chunk);

  // push without the wait, for a producer that gives its thread back while its reader is
  // slow: `taken` (the chunk was moved in), `full` (the chunk stays with the caller, and
  // `on_room` is called once, when the reader has taken a chunk, the ledger has room or the
  // reader has gone, from that thread and holding no lock of the channel's: the producer
  // offers again from a thread of its own) or `refused` (the client has gone, or after
  // close()). When full, `at_full` (if given) tells what the queue held. `made_after`: what
  // the producer holds for the body outside the queue once the chunk is taken (see made()).
  // A producer makes one offer or reservation at a time, and none while its on_room is due.
  enum class Offer { taken, full, refused };
  struct Queued {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
  };
  Offer offer(std::string& chunk, std::move_only_function<void()> on_room,
              Queued* at_full = nullptr, std::uint64_t made_after = 0);
  // Room for more that the producer is about to make for the body (an export's next batch)
  // before it makes it: at least `least` bytes (what one more piece is taken to weigh), at most
  // `most`. `taken` with the bytes taken (they count as made), else as offer(). A stream that
  // holds something grows within its share of the ledger (UnreadAnswers::stream_share) and
  // takes at least half of it (or `most`), waiting for its reader meanwhile; one that holds
  // nothing may take `least` past its share, and waits for the ledger if it must.
  struct Reservation {
    Offer outcome = Offer::full;
    std::uint64_t bytes = 0;
  };
  Reservation reserve(std::uint64_t least, std::uint64_t most,
                      std::move_only_function<void()> on_room);
  // reserve() that does not wait: the bytes taken, or 0.
  std::uint64_t try_reserve(std::uint64_t least, std::uint64_t most);
  // What the producer holds for the body outside the queue, now that it has made it: counted
  // whatever the bounds, since it exists (a reservation sized it beforehand).
  void made(std::uint64_t bytes);
  // Ends the body after the queued chunks; the producer holds nothing for it any more.
  void close();
  // The client has gone (the body was abandoned or dropped before its end).
  bool consumer_gone() const;
  // Chunks pushed and not yet read; a push waits while this is at the capacity.
  std::size_t queued() const;
  // Their bytes.
  std::uint64_t queued_bytes() const;
  // What the body counts on its hold: queued, being written and made.
  std::uint64_t counted_bytes() const;
  std::size_t capacity() const;

 private:
  bool push_piece(std::string chunk);

  struct Shared;
  class Reader;
  std::shared_ptr<Shared> shared_;
};

}  // namespace halvex::server
