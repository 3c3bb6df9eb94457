// BodyChannel under churn: many streams of two keys share one small unread-answer ledger while
// their producers (an export's reservations, made bytes and offers, or a relay's pushes) and
// their readers (polls, pauses, abandons, drops) act at random on threads of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/body_channel.hpp"
#include "server/unread_answers.hpp"

namespace halvex::server {
namespace {

using namespace std::chrono_literals;

// A call made once per wait: counts the calls, and lets a thread wait for the next.
struct Wakes {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;

  std::move_only_function<void()> call() {
    return [this] {
      std::lock_guard lock(mutex);
      ++calls;
      changed.notify_all();
    };
  }
  // Waits until `n` calls came; false when none came for `limit`.
  bool wait_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct Stream {
  std::shared_ptr<BodyChannel> channel;
  std::shared_ptr<BodyStream> reader;
  std::string sent;  // what the producer had taken, in order
  std::string read;  // what the reader took
  bool read_to_end = false;
  bool producer_done = false;
  bool producer_closed = false;
  int waits = 0;  // fulls the producer waited out
  std::shared_ptr<Wakes> rooms = std::make_shared<Wakes>();
  std::string failure;
};

char fill_of(std::size_t n) { return static_cast<char>('a' + n % 26); }

// An export's steps: room for each batch before it is made, what it came to, then its chunks
// offered with what stays made; each full offer or reservation waits for its one call.
void export_producer(Stream& s, std::mt19937 rng, std::uint64_t max_chunk) {
  std::uniform_int_distribution<int> batches(1, 6), chunks(1, 4);
  std::uniform_int_distribution<std::uint64_t> size(1, max_chunk);
  std::size_t n = 0;
  const auto wait_room = [&]() -> bool {
    ++s.waits;
    if (!s.rooms->wait_for(s.waits, 60s)) {
      s.failure = "an export producer was never woken";
      return false;
    }
    return true;
  };
  const int count = batches(rng);
  for (int b = 0; b < count; ++b) {
    std::vector<std::string> batch;
    std::uint64_t bytes = 0;
    for (int c = chunks(rng); c > 0; --c) {
      batch.emplace_back(size(rng), fill_of(n++));
      bytes += batch.back().size();
    }
    // The guess before the batch is made, a little off at times; a batch that comes to more
    // than its room and finds no more is dropped, and room for what it came to is waited for.
    const std::uint64_t guess =
        std::max<std::uint64_t>(1, bytes - bytes / 4 + rng() % (bytes / 2 + 1));
    const auto reserve = [&](std::uint64_t least, std::uint64_t most) -> std::uint64_t {
      if (const std::uint64_t room = s.channel->try_reserve(least, most); room > 0) return room;
      for (;;) {
        const auto taken = s.channel->reserve(least, most, s.rooms->call());
        if (taken.outcome == BodyChannel::Offer::taken) return taken.bytes;
        if (taken.outcome == BodyChannel::Offer::refused) return 0;
        if (!wait_room()) return 0;
      }
    };
    const std::uint64_t room = reserve(std::min(guess, bytes), guess);
    if (room == 0) return;
    if (room < bytes && s.channel->try_reserve(bytes - room, bytes - room) == 0) {
      s.channel->made(0);
      if (reserve(bytes, bytes) == 0) return;
    }
    s.channel->made(bytes);
    std::uint64_t left = bytes;
    for (auto& chunk : batch) {
      left -= chunk.size();
      const std::string copy = chunk;
      for (;;) {
        const auto offered = s.channel->offer(chunk, s.rooms->call(), nullptr, left);
        if (offered == BodyChannel::Offer::taken) break;
        if (offered == BodyChannel::Offer::refused) return;
        if (!wait_room()) return;
      }
      s.sent += copy;
    }
  }
  s.channel->close();
  s.producer_closed = true;
}

// A relay's steps: pushes that hold their thread while the reader or the ledger has no room.
void push_producer(Stream& s, std::mt19937 rng, std::uint64_t max_chunk) {
  std::uniform_int_distribution<int> pieces(1, 20);
  std::uniform_int_distribution<std::uint64_t> size(1, max_chunk);
  for (int i = pieces(rng); i > 0; --i) {
    std::string chunk(size(rng), fill_of(static_cast<std::size_t>(i)));
    const std::string copy = chunk;
    if (!s.channel->push(std::move(chunk))) return;
    s.sent += copy;
  }
  s.channel->close();
  s.producer_closed = true;
}

// Polls as a connection does; may pause, abandon the body or drop it before its end.
void poll_reader(Stream& s, std::mt19937 rng) {
  enum class Ends {
    whole,
    abandon,
    drop
  } const ends = static_cast<Ends>(std::uniform_int_distribution<int>(0, 3)(rng) % 3);
  const int stop_after = std::uniform_int_distribution<int>(0, 6)(rng);
  int pieces = 0;
  auto wakes = std::make_shared<Wakes>();
  for (;;) {
    if (ends != Ends::whole && pieces >= stop_after) {
      if (ends == Ends::abandon) s.reader->abandon();
      s.reader.reset();
      return;
    }
    std::string piece;
    const int seen = wakes->count();
    switch (s.reader->poll(piece, wakes->call())) {
      case BodyStream::Poll::piece:
        s.read += piece;
        ++pieces;
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        break;
      case BodyStream::Poll::not_yet:
        if (!wakes->wait_for(seen + 1, 60s)) {
          s.failure = "a waiting reader was never woken";
          return;
        }
        break;
      case BodyStream::Poll::end:
        s.read_to_end = !s.reader->broken();
        s.reader.reset();
        return;
    }
  }
}

// One round: `streams` streams of two keys on a ledger of `bound` bytes. Returns a failure, or
// "" when every stream ended as its reader and producer left it.
std::string churn_round(unsigned seed, int streams, std::uint64_t bound, std::uint64_t max_chunk) {
  UnreadAnswers ledger(bound);
  const UnreadAnswers::Holder keys[] = {
      {"key 1", "aaaa", "/collections/{name}/documents/export"},
      {"key 2", "bbbb", "/api/ai/chat"},
  };
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<Stream>> all;
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    auto s = std::make_unique<Stream>();
    s->channel = std::make_shared<BodyChannel>(1 + rng() % 4, ledger.open(keys[rng() % 2]));
    s->reader = s->channel->reader();
    all.push_back(std::move(s));
  }
  for (auto& s : all) {
    Stream* stream = s.get();
    const bool exporting = rng() % 2 == 0;
    threads.emplace_back([stream, exporting, seed = rng(), max_chunk] {
      if (exporting) {
        export_producer(*stream, std::mt19937(seed), max_chunk);
      } else {
        push_producer(*stream, std::mt19937(seed), max_chunk);
      }
      stream->channel.reset();
      stream->producer_done = true;
    });
    threads.emplace_back([stream, seed = rng()] { poll_reader(*stream, std::mt19937(seed)); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < all.size(); ++i) {
    Stream& s = *all[i];
    const std::string name = "seed " + std::to_string(seed) + " stream " + std::to_string(i);
    if (!s.failure.empty()) return name + ": " + s.failure;
    if (s.read_to_end && (!s.producer_closed || s.read != s.sent)) {
      return name + ": read " + std::to_string(s.read.size()) + " bytes of " +
             std::to_string(s.sent.size()) + " sent";
    }
    if (s.rooms->count() != s.waits) {
      return name + ": the producer was woken " + std::to_string(s.rooms->count()) + " times for " +
             std::to_string(s.waits) + " waits";
    }
  }
  if (ledger.held() != 0)
    return "seed " + std::to_string(seed) + ": the ledger holds " + std::to_string(ledger.held()) +
           " bytes at the end";
  if (ledger.waiting() != 0) return "seed " + std::to_string(seed) + ": waits left on the ledger";
  return "";
}

// Every round ends (a wedge fails it instead of hanging the run), every stream read to its end
// holds what its producer sent, every wait is woken once, and the ledger holds nothing after.
// HALVEX_CHURN_ROUNDS runs more rounds.
TEST(BodyChannelChurn, EveryStreamEndsAndTheLedgerComesBackToZero) {
  const char* env = std::getenv("HALVEX_CHURN_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 40;
  struct Shape {
    int streams;
    std::uint64_t bound;
    std::uint64_t max_chunk;
  };
  // Chunks well within a key's half, chunks that pass it (a stream alone may),
  // and streams that grow within their share of a ledger of MiB (an eighth of the key's half).
  const Shape shapes[] = {{8, 4000, 300}, {6, 1000, 700}, {12, 600, 100}, {8, 32 << 20, 1 << 20}};
  for (int round = 0; round < rounds; ++round) {
    const Shape& shape = shapes[round % 4];
    auto done = std::async(std::launch::async, [&] {
      return churn_round(1000 + round, shape.streams, shape.bound, shape.max_chunk);
    });
    if (done.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << " (seed " << 1000 + round << ") did not end: deadlock";
      std::quick_exit(1);  // its threads wait forever
    }
    const std::string failure = done.get();
    ASSERT_EQ(failure, "") << "round " << round;
  }
}

}  // namespace
}  // namespace halvex::server
