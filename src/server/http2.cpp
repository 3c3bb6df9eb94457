// HTTP/2 connections over nghttp2 (h2 after TLS, h2c by prior knowledge on the plain port).
//
// The connection runs on its strand: a reader coroutine feeds nghttp2 with received bytes and
// a write pump sends what nghttp2 queues. Requests run through the same pipeline as HTTP/1.1;
// their answers come back on the strand and are submitted as responses. A streamed body goes
// out as DATA frames as its pieces come: its stream is deferred while none is ready and resumed
// on the strand when the producer pushes or ends.
//
// What a client may hold is bounded as on HTTP/1.1: one timer per connection carries each
// stream's head, body and answer deadlines and the connection's idle time-out, and complete
// requests wait in a queue per connection for a work slot and room among the unsent answers.
// Handlers run side by side; what bounds the answers held is their bytes (answer_cost.hpp).
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/allocator.hpp"
#include "common/log.hpp"
#include "server/answer_cost.hpp"
#include "server/detail/head_room.hpp"
#include "server/detail/net.hpp"
#include "server/unread_answers.hpp"

namespace halvex::server::detail {

using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "halvex::server";

bool hop_by_hop(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "proxy-connection") || iequals(name, "transfer-encoding") ||
         iequals(name, "upgrade") || iequals(name, "content-length");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Per connection, at most this many handlers run at once, and none starts while the answers
// waiting for the client hold this many bytes: answers the client does not read cost it its
// own streams, not the server's memory (100 unread streams of 376 KB answers held 37 MB per
// connection when every complete request started at once). Handlers already running when the
// budget fills would still add their answers (16 searches of 25.7 MB answers started together
// held 411 MB per connection whose client read nothing), so an answer is held only while it
// fits: up to kSmallAnswer, within the budget, or as the one answer that passes it; a read's
// answer beyond that is dropped and made again once the client has read, and an answer that
// cannot be made again comes from the one handler that holds the connection's reservation.
// A client that reads nothing holds the budget and one answer. Reads start while the answers
// they are expected to add fit the budget beside the unsent ones, each expected as large as
// the connection's last answer (the whole budget before the first): small answers are made 16
// at a time, large ones one at a time, and few are made only to be dropped.
constexpr std::size_t kMaxWorking = 16;
constexpr std::size_t kUnsentBudget = 1 << 20;
constexpr std::size_t kSmallAnswer = kUnsentBudget / kMaxWorking;
// Bytes already waiting after a read may reset the streams it completed: their handlers start
// once a read leaves nothing waiting, or after this many reads in a row that did (so that a
// long upload delays no other stream by more than 64 KiB).
constexpr int kHeldReads = 4;
// Writes of up to 64 KiB a socket may take at once in one step before the next waits for it.
constexpr int kWritesAtOnce = 4;
// The decoded head fields a connection's open streams hold together (one head may still reach
// the head limit when that is larger). A head names a header-table entry in one byte, so 100
// streams of 256 KiB heads came from a few KB sent; a stream whose head passes what the others
// left is refused (REFUSED_STREAM: the client may send it again once some have closed).
constexpr std::size_t kHeadBudget = 256 * 1024;
// An open stream's ordinary head is its connection's own, as an HTTP/1.1 connection's head is
// within its first 16 KiB: only what a stream's head decodes to past this, beyond the
// connection's own 16 KiB (HeadRoom), counts on the ledger's account of heads, so that clients
// holding that account refuse no ordinary stream. A connection's own heads come to at most
// 16 KiB plus this for each of its 100 streams.
constexpr std::size_t kStreamOwnHead = 1024;
constexpr std::size_t past_stream_own(std::size_t head) {
  return head > kStreamOwnHead ? head - kStreamOwnHead : 0;
}
// What counts as progress for a connection that only waits for its client to read: an answer
// sent whole, or this many answer bytes. A client that opens its window a byte at a time keeps
// what it holds no longer than one that reads nothing.
constexpr std::size_t kProgressBytes = 16384;

template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
  using Clock = std::chrono::steady_clock;
  static constexpr bool kReadsOnStrand = std::is_same_v<Stream, PlainStream>;

 public:
  H2Connection(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn, Stream& stream,
               PeerAddress peer)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        stream_(stream),
        peer_(peer),
        write_done_(conn_->strand, Clock::time_point::max()),
        timer_(conn_->strand) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string preread) {
    if (!init()) co_return;
    auto self = this->shared_from_this();
    conn_->on_shutdown = [self] { self->goaway(); };
    if (conn_->shutting_down) goaway();
    quiet_from_ = Clock::now();
    bool ok = feed(preread.data(), preread.size());
    if constexpr (kReadsOnStrand) {
      // Readiness only: whichever thread holds the strand reads (read_available), so a request
      // that comes while the workers run handlers is taken at the strand's next step instead of
      // waiting behind them for its read's completion.
      read_ended_ = !ok;
      step();
      while (!closing_ && !read_ended_) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        error_code ec;
        co_await lowest(stream_).async_wait(tcp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        step();
      }
    } else {
      step();
      int full_reads = 0;
      while (ok && !closing_) {
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
        error_code ec;
        std::size_t n = co_await stream_.async_read_some(
            asio::buffer(read_buf_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        error_code ignored;
        const bool more = n == read_buf_.size() && lowest(stream_).available(ignored) > 0;
        full_reads = more ? full_reads + 1 : 0;
        hold_dispatch_ = full_reads % kHeldReads != 0;
        ok = feed(read_buf_.data(), n);
        step();
      }
    }
    // Let a write in progress finish before the stream goes away.
    while (writing_) {
      error_code ignored;
      co_await write_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    release();
  }

 private:
  enum class Phase {
    receiving,  // head or body still coming; `due`: when it must have come
    ready,      // complete, waiting for a work slot (or made again: its answer was dropped)
    working,    // its handler started; `due`: when its answer is due
    answered,   // the answer is submitted
  };

  struct StreamState {
    std::shared_ptr<Service::Exchange> ex = std::make_shared<Service::Exchange>();
    Phase phase = Phase::receiving;
    bool head_done = false;
    bool begun = false;  // passed the service's begin(): routed, authorised, counted
    AnswerCost cost = AnswerCost::kept;  // known once begun
    bool reserved = false;               // its handler runs with the connection's reservation
    Clock::time_point due = Clock::time_point::max();
    std::size_t header_bytes = 0;
    std::uint64_t received = 0;  // request body bytes received, kept or dropped
    std::string body;  // request body while receiving, then the response body (or its piece)
    std::size_t offset = 0;
    std::size_t counted = 0;  // bytes of `body` counted in the connection's unsent bytes
    // Its answer was dropped for want of room among the answers waiting for their readers
    // (server/unread_answers.hpp): it is made again once its hold has room, or refused at `due`.
    bool awaiting_room = false;
    // Asked for its room before its handler runs (Service::answer_reserve); `awaiting_room`
    // with this set: it runs once the room comes.
    bool room_asked = false;
    bool ran = false;
    bool awaiting_piece = false;         // deferred until its producer pushes
    std::shared_ptr<BodyStream> source;  // the rest of a streamed response body
    // A streamed body's pieces count on the unread-answer ledger (its channel's hold), not in
    // the connection's unsent bytes: a stream whose window the client keeps shut would
    // otherwise hold back every other stream of the connection.
    bool streamed = false;
  };

  // Held by a started handler's way back: once the last of it is gone (the answer came, or
  // the job was dropped unrun because the client went), the connection's work slot is free.
  class WorkSlot {
   public:
    WorkSlot(std::weak_ptr<H2Connection> conn, Strand strand, std::int32_t id, bool making)
        : conn_(std::move(conn)), strand_(std::move(strand)), id_(id), making_(making) {}
    WorkSlot(const WorkSlot&) = delete;
    WorkSlot& operator=(const WorkSlot&) = delete;
    ~WorkSlot() {
      if (released_) return;
      asio::post(strand_, [conn = std::move(conn_), id = id_, making = making_] {
        if (auto c = conn.lock()) c->work_finished(id, making);
      });
    }
    // On the strand, by the answer's delivery, which frees the slot itself.
    void release() { released_ = true; }

   private:
    std::weak_ptr<H2Connection> conn_;
    Strand strand_;
    std::int32_t id_;
    bool making_;
    bool released_ = false;
  };

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  bool feed(const char* data, std::size_t n) {
    if (n == 0) return true;
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      log::debug(kTarget, fmt::format("HTTP connection error from {}: {}", peer_.to_string(),
                                      nghttp2_strerror(static_cast<int>(rv))));
      return false;
    }
    return true;
  }

  // Runs `f` on the strand outside the reader coroutine: a failure (an allocation) closes this
  // connection, nothing else.
  template <class F>
  void guard(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::debug(kTarget,
                 fmt::format("HTTP/2 connection failed from {}: {}", peer_.to_string(), e.what()));
      close_socket();
    }
  }

  // After anything happened on the strand: read what has come, take the answers that came,
  // start what may start, send what is queued and re-arm the deadline timer.
  void step() {
    if (closed_) return;
    guard([this] {
      read_available();
      take_answers();
      // A few writes at once, then one that waits: a long answer to a fast client does not
      // keep the strand.
      dispatch_ready();
      for (int at_once = kWritesAtOnce; kick(at_once > 0); --at_once) dispatch_ready();
      arm_deadlines();
    });
  }

  // A plain socket: feeds nghttp2 what the socket holds now, without waiting. Handlers start
  // once a read leaves nothing waiting (bytes after a request may reset its stream), or after
  // kHeldReads full reads in a row, so that a long upload delays no other stream by more than
  // 64 KiB; the rest is read by a step of its own (the socket signals only bytes that come
  // later). The end of the input or a protocol error ends the connection once what is being
  // written has gone.
  void read_available() {
    if constexpr (kReadsOnStrand) {
      if (closing_ || read_ended_) return;
      for (int full = 0; full < kHeldReads;) {
        error_code ec;
        if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
        const std::size_t n = ec ? 0 : stream_.read_some(asio::buffer(read_buf_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return;
        if (ec || !feed(read_buf_.data(), n)) {
          read_ended_ = true;
          return;
        }
        if (n < read_buf_.size()) return;
        ++full;
      }
      if (!read_again_) {
        read_again_ = true;
        asio::post(conn_->strand, [self = this->shared_from_this()] {
          self->read_again_ = false;
          self->step();
        });
      }
    }
  }

  // Sends what nghttp2 has queued (64 KiB at most). With `at_once`, a plain socket is written
  // without waiting: true when it took everything, so that more may be started and sent now.
  bool kick(bool at_once) {
    if (writing_ || closed_ || closing_) return false;
    out_.clear();
    while (out_.size() < 65536) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close_socket();
        return false;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (read_ended_ ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
        close_socket();
      }
      return false;
    }
    std::size_t taken = 0;
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      // What the socket takes at once needs no completion: a completion queues behind the
      // handlers the workers run, and the connection's next answers would wait for it (16
      // searches in flight on one h2c connection ran 10 % faster, with 8 % less CPU each).
      if (at_once) {
        error_code ec;
        if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
        if (!ec) taken = stream_.write_some(asio::buffer(out_), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          close_socket();
          return false;
        }
        if (taken == out_.size()) return true;
      }
    } else {
      (void)at_once;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_.data() + taken, out_.size() - taken),
                      asio::bind_executor(conn_->strand, [self](error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->write_done_.cancel();
                        if (ec) {
                          self->close_socket();
                          return;
                        }
                        self->step();
                      }));
    return false;
  }

  // Cancels the socket's reads and writes: the reader ends and nothing more is written (a
  // write waiting for a client that does not read included).
  void close_socket() {
    if (closed_ || closing_) return;
    closing_ = true;
    error_code ignored;
    lowest(stream_).cancel(ignored);
  }

  // The connection has ended: the client is gone for every stream (bodies still streaming stop
  // their producers, work still queued is dropped), and what it held is freed now rather than
  // when the last late answer lets go of this object.
  void release() {
    closed_ = true;
    conn_->on_shutdown = nullptr;
    ++generation_;
    timer_.cancel();
    std::size_t unanswered = 0;
    for (auto& [id, st] : streams_) {
      if (st->source) st->source->abandon();
      if (const auto& gone = st->ex->request.gone) gone->store(true);
      st->ex->answer_hold.reset();
      unanswered += st->phase == Phase::ready || st->phase == Phase::working ? 1 : 0;
    }
    if (unanswered > 0 && log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "HTTP/2 client gone before its answers",
                 {{"peer", peer_.to_string()}, {"requests", std::uint64_t{unanswered}}});
    }
    streams_.clear();
    ready_.clear();
    awaiting_reservation_.clear();
    {
      std::lock_guard lock(inbox_mutex_);
      inbox_.clear();
    }
    unsent_ = 0;
    head_bytes_ = 0;
    head_past_own_ = 0;
    head_room_.hold(0);
    // Answers of a few hundred KB come from the workers' arenas, where their freed pages stay
    // resident: a connection that held many hands them back once closings pause.
    if (held_much_) common::release_free_memory_when_quiet(std::chrono::seconds(1));
    nghttp2_session_del(session_);
    session_ = nullptr;
    std::string().swap(out_);
  }

  void goaway() {
    if (closed_ || session_ == nullptr) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    // Streams waiting for room among the answers waiting for their readers answer now.
    for (auto& [id, st] : streams_) {
      if (!st->awaiting_room) continue;
      st->awaiting_room = false;
      st->ex->answer_hold.reset();  // stops its wait
      respond(id, *st, Service::shutting_down());
    }
    step();
  }

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // A refused head: what it copied goes now, and its stream holds no share of the budget.
  void drop_head(StreamState& st) {
    forget_head(st);
    st.header_bytes = 0;
    Request& req = st.ex->request;
    req.headers = Headers();
    std::string().swap(req.target);
    std::string().swap(req.path);
    std::string().swap(req.query);
  }

  // A stream's head no longer counts (refused, or the stream closed).
  void forget_head(const StreamState& st) {
    head_bytes_ -= st.header_bytes;
    head_past_own_ -= past_stream_own(st.header_bytes);
    head_room_.hold(head_past_own_);
  }

  void count_unsent(StreamState& st, std::size_t bytes) {
    if (st.streamed) bytes = 0;
    unsent_ = unsent_ - st.counted + bytes;
    st.counted = bytes;
    held_much_ = held_much_ || unsent_ >= kUnsentBudget;
  }

  // --- requests

  // `complete`: the request has no body. Its routing, key check and counting then wait for
  // its dispatch, so a stream reset in the bytes after its HEADERS costs no more than its
  // header fields. A request with a body passes them now: they set its body's limits, and its
  // key is checked again when its handler starts, after the body and the connection's queue.
  void on_request_head(std::int32_t id, StreamState& st, bool complete) {
    st.head_done = true;
    Request& req = st.ex->request;
    req.version = 20;
    req.peer = peer_;
    st.ex->started = Clock::now();
    if (complete) return;
    st.begun = true;
    if (auto immediate = core_->service->begin(*st.ex)) {
      respond(id, st, std::move(*immediate));
    } else {
      st.ex->recheck_key = true;
      st.due = core_->service->body_deadline(*st.ex);
    }
  }

  void on_request_complete(std::int32_t id, StreamState& st) {
    if (st.phase != Phase::receiving) return;
    st.ex->request.body = std::move(st.body);
    st.body = std::string();
    st.phase = Phase::ready;
    st.due = Clock::time_point::max();
    ready_.push_back(id);
  }

  // Starts the handlers of complete requests while the connection has work slots and its
  // unsent answers are within their budget. A handler whose answer cannot be made again and
  // may be large waits for the reservation, and so does a read whose answer was dropped; the
  // others start beside them.
  void dispatch_ready() {
    if (hold_dispatch_ || read_ended_) return;
    while (working_ < kMaxWorking && unsent_ < kUnsentBudget) {
      if (reserving_ == 0 && !awaiting_reservation_.empty()) {
        const std::int32_t id = awaiting_reservation_.front();
        awaiting_reservation_.pop_front();
        StreamState* st = find(id);
        if (st != nullptr && st->phase == Phase::ready) start(id, *st, /*reserve=*/true);
        continue;
      }
      if (ready_.empty()) break;
      const std::int32_t id = ready_.front();
      ready_.pop_front();
      StreamState* st = find(id);
      if (st == nullptr || st->phase != Phase::ready) continue;
      if (!st->begun) {
        st->begun = true;
        st->ex->answer_floor = answer_floor_;  // one floor for all the connection's streams
        if (auto immediate = core_->service->begin(*st->ex)) {
          respond(id, *st, std::move(*immediate));
          continue;
        }
      }
      st->cost = answer_cost(*st->ex);
      if (!st->room_asked) {
        st->room_asked = true;
        if (!take_room_before_run(id, *st)) continue;
      }
      if (st->cost == AnswerCost::reserved && reserving_ != 0) {
        awaiting_reservation_.push_back(id);
        continue;
      }
      if (st->cost == AnswerCost::remade && !room_to_make()) {
        ready_.push_front(id);
        break;
      }
      start(id, *st, st->cost == AnswerCost::reserved);
    }
    // /health and the answers made at once (a refusal) wait neither for the connection's unsent
    // room nor for its workers: only the streams that run another handler stay queued.
    if (ready_.empty()) return;
    std::deque<std::int32_t> waiting;
    while (!ready_.empty()) {
      const std::int32_t id = ready_.front();
      ready_.pop_front();
      StreamState* st = find(id);
      if (st == nullptr || st->phase != Phase::ready) continue;
      if (!st->begun) {
        st->begun = true;
        st->ex->answer_floor = answer_floor_;
        if (auto immediate = core_->service->begin(*st->ex)) {
          respond(id, *st, std::move(*immediate));
          continue;
        }
      }
      if (st->ex->route != nullptr && st->ex->route->pattern.starts_with("/health")) {
        st->cost = answer_cost(*st->ex);
        start(id, *st, /*reserve=*/false);
        continue;
      }
      waiting.push_back(id);
    }
    ready_ = std::move(waiting);
  }

  // An answer that cannot be made again takes its room among the answers waiting for their
  // readers before it runs: true when it has it (or needs none); false: the stream waits for
  // it until its deadline (room_for), then is refused with nothing done.
  bool take_room_before_run(std::int32_t id, StreamState& st) {
    const Service& service = *core_->service;
    const std::uint64_t reserve = Service::answer_reserve(*st.ex);
    if (reserve == 0) return true;
    if (!st.ex->answer_hold) st.ex->answer_hold = Service::open_answer_hold(*st.ex);
    if (st.ex->answer_hold->wait(reserve, room_call(id))) return true;
    if (conn_->shutting_down) {
      // A stop answers a wait at once: nothing of the request has run.
      st.ex->answer_hold.reset();
      respond(id, st, Service::shutting_down());
      return false;
    }
    log::debug(kTarget, "HTTP/2 request waits for room among answers waiting for their readers",
               {{"peer", peer_.to_string()}, {"bytes", reserve}});
    st.awaiting_room = true;
    st.due = service.reserve_deadline();
    return false;
  }

  // Posted to the strand by the thread that made room for stream `id`.
  std::move_only_function<void()> room_call(std::int32_t id) {
    return [weak = this->weak_from_this(), strand = conn_->strand, id] {
      asio::post(strand, [weak, id] {
        if (auto self = weak.lock()) self->room_for(id);
      });
    };
  }

  // Whether one more read may start beside those being made, each expected to answer as much
  // as the connection's last answer.
  bool room_to_make() const {
    const std::size_t expected = std::max(last_answer_, kSmallAnswer);
    return making_ == 0 || unsent_ + (making_ + 1) * expected <= kUnsentBudget;
  }

  void start(std::int32_t id, StreamState& st, bool reserve) {
    st.phase = Phase::working;
    st.ran = true;
    st.reserved = reserve;
    if (reserve) reserving_ = id;
    if (!st.ex->request.gone) st.ex->request.gone = std::make_shared<std::atomic<bool>>(false);
    st.due = core_->service->answer_deadline(*st.ex);
    ++working_;
    const bool making = st.cost == AnswerCost::remade && !reserve;
    making_ += making ? 1 : 0;
    auto slot = std::make_shared<WorkSlot>(this->weak_from_this(), conn_->strand, id, making);
    run_handler(
        core_, st.ex,
        [weak = this->weak_from_this(), id, making, slot](Response r) {
          if (auto self = weak.lock()) {
            slot->release();
            self->arrive(id, making, std::move(r));
          }
        },
        /*drop_if_gone=*/true);
  }

  // From the thread that has the answer. Answers wait in the inbox for the strand, which takes
  // all that have come at each step: one write carries them, and an answer that comes while
  // another thread holds the strand is taken by it rather than queued behind the workers'
  // jobs (a write costs ~40 us here whatever it carries; 16 searches in flight on one h2c
  // connection: +12 % searches/s against one strand dispatch per answer).
  void arrive(std::int32_t id, bool making, Response r) {
    {
      std::lock_guard lock(inbox_mutex_);
      inbox_.push_back({id, making, std::move(r)});
      if (inbox_scheduled_) return;
      inbox_scheduled_ = true;
    }
    asio::dispatch(conn_->strand, [self = this->shared_from_this()] { self->drain(); });
  }

  // On the strand: steps until the inbox is empty.
  void drain() {
    for (;;) {
      {
        std::lock_guard lock(inbox_mutex_);
        if (inbox_.empty() || closed_) {
          inbox_.clear();
          inbox_scheduled_ = false;
          return;
        }
      }
      step();
    }
  }

  void take_answers() {
    std::vector<Arrived> arrived;
    {
      std::lock_guard lock(inbox_mutex_);
      arrived.swap(inbox_);
    }
    for (Arrived& a : arrived) {
      guard([&] { answered(a.id, std::move(a.response)); });
      finish_work(a.id, a.making);
    }
  }

  // Whether the answer that came for `st` is held now; otherwise it is dropped and the request
  // made again once the client has read (see kUnsentBudget).
  bool holds(const StreamState& st, const Response& r) const {
    if (st.reserved || st.cost != AnswerCost::remade || r.stream) return true;
    const std::size_t bytes = st.ex->head_only ? 0 : r.body.size();
    return bytes <= kSmallAnswer || unsent_ + bytes <= kUnsentBudget ||
           (reserving_ == 0 && unsent_ < kUnsentBudget);
  }

  void finish_work(std::int32_t id, bool making) {
    --working_;
    making_ -= making ? 1 : 0;
    if (reserving_ == id) reserving_ = 0;
  }

  void work_finished(std::int32_t id, bool making) {
    finish_work(id, making);
    step();
  }

  void answered(std::int32_t id, Response r) {
    if (closed_) return;
    StreamState* st = find(id);
    // Reset meanwhile, or already answered by the time-out: the late answer is dropped.
    if (st == nullptr || st->phase != Phase::working) return;
    if (st->cost == AnswerCost::remade && !r.stream) {
      last_answer_ = st->ex->head_only ? 0 : r.body.size();
    }
    if (!holds(*st, r)) {
      if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget, "HTTP/2 answer dropped until its client reads, then made again",
                   {{"peer", peer_.to_string()},
                    {"bytes", std::uint64_t{r.body.size()}},
                    {"unsent_bytes", std::uint64_t{unsent_}}});
      }
      // The workers' arenas keep the pages of answers made and dropped: they go back once
      // the burst is over.
      common::release_free_memory_when_quiet(std::chrono::seconds(1));
      st->phase = Phase::ready;
      st->due = Clock::time_point::max();
      st->ex->request.remade = true;
      st->ex->recheck_key = true;  // made again only for a key still valid by then
      awaiting_reservation_.push_back(id);
      return;
    }
    if (!core_->service->hold_answer(*st->ex, r)) {
      // No room among the answers waiting for their readers, all connections together: the
      // answer is dropped and made again once its hold has room for as many bytes, with the
      // reservation, or refused at the request's deadline.
      const std::uint64_t bytes = r.body.size();
      if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget,
                   "HTTP/2 answer dropped until answers waiting for their readers leave room",
                   {{"peer", peer_.to_string()}, {"bytes", bytes}});
      }
      std::exchange(r, Response());  // freed now: an assigned empty body keeps its buffer
      st->phase = Phase::ready;
      st->awaiting_room = true;
      st->due = core_->service->room_deadline(*st->ex);
      st->ex->request.remade = true;
      st->ex->recheck_key = true;
      // Room already (given back meanwhile): this step starts it again.
      if (st->ex->answer_hold->wait(bytes, room_call(id))) {
        make_again(*st, id);
      } else if (conn_->shutting_down) {
        st->awaiting_room = false;
        st->ex->answer_hold.reset();
        respond(id, *st, Service::shutting_down());
      }
      return;
    }
    respond(id, *st, std::move(r));
  }

  // A stream whose answer was dropped for want of room has it now: its handler runs again with
  // the connection's reservation.
  void make_again(StreamState& st, std::int32_t id) {
    st.awaiting_room = false;
    st.due = Clock::time_point::max();
    awaiting_reservation_.push_back(id);
  }

  // On the strand, from the thread that made the room.
  void room_for(std::int32_t id) {
    if (closed_) return;
    StreamState* st = find(id);
    if (st == nullptr || !st->awaiting_room) return;
    if (!st->ran) {
      // Its room before the first run: it starts as it would have.
      st->awaiting_room = false;
      st->due = Clock::time_point::max();
      ready_.push_back(id);
    } else {
      make_again(*st, id);
    }
    step();
  }

  // Submits the answer of stream `id`. Also from nghttp2's receiving callbacks: nothing here
  // sends; step() does.
  void respond(std::int32_t id, StreamState& st, Response r) {
    st.phase = Phase::answered;
    st.due = Clock::time_point::max();
    const bool head_only = st.ex->head_only;
    core_->service->finish(*st.ex, r);  // a streamed body stays uncompressed
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    for (const auto& [name, value] : r.headers.entries()) {
      if (!hop_by_hop(name)) fields.emplace_back(lower(name), value);
    }
    if (!r.stream) fields.emplace_back("content-length", std::to_string(r.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // A HEAD answer drops its stream, which stops the producer.
    if (!head_only) st.source = std::move(r.stream);
    st.streamed = st.source != nullptr;
    const bool with_body = !head_only && (!r.body.empty() || st.source);
    st.body = head_only ? std::string() : std::move(r.body);
    st.offset = 0;
    count_unsent(st, st.body.size());
    if (st.ex->answer_hold) st.ex->answer_hold->hold(st.body.size());  // never more than held
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = &read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
  }

  // Called from the producer's thread when a deferred stream has something to send.
  std::move_only_function<void()> waker(std::int32_t id) {
    return [weak = this->weak_from_this(), id] {
      if (auto self = weak.lock()) {
        asio::post(self->conn_->strand, [self, id] { self->resume(id); });
      }
    };
  }

  void resume(std::int32_t id) {
    if (closed_ || find(id) == nullptr) return;
    nghttp2_session_resume_data(session_, id);
    step();
  }

  // --- deadlines: one timer per connection, armed for the earliest

  // A stream keeps the connection busy while the server waits for its request, its handler or
  // its producer. A connection that is not busy is only waiting for its client (to send a
  // request, or to read the answers that hold back the next): it is closed once it has neither
  // begun a stream nor taken answer bytes for the head time-out, like an HTTP/1.1 connection
  // that sends no request.
  bool keeps_busy(const StreamState& st) const {
    switch (st.phase) {
      case Phase::receiving:
      case Phase::working:
        return true;
      case Phase::ready:
        return st.awaiting_room || unsent_ < kUnsentBudget;
      case Phase::answered:
        return st.awaiting_piece;
    }
    return false;
  }

  void arm_deadlines() {
    const auto now = Clock::now();
    if (sent_whole_ || sent_bytes_ >= kProgressBytes) {
      sent_whole_ = false;
      sent_bytes_ = 0;
      quiet_from_ = now;
    }
    bool busy = false;
    auto next = Clock::time_point::max();
    for (const auto& [id, st] : streams_) {
      busy = busy || keeps_busy(*st);
      if (st->phase == Phase::receiving || st->phase == Phase::working || st->awaiting_room) {
        next = std::min(next, st->due);
      }
    }
    if (busy) {
      was_busy_ = true;
    } else {
      if (was_busy_) quiet_from_ = now;
      was_busy_ = false;
      next = std::min(next, quiet_from_ + core_->options().header_read_timeout);
    }
    if (next == Clock::time_point::max() || (armed_ && armed_at_ <= next)) return;
    armed_ = true;
    armed_at_ = next;
    const std::uint64_t gen = ++generation_;
    timer_.expires_at(next);  // cancels an earlier wait, which then finds a newer generation
    timer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (gen != self->generation_) return;
      self->armed_ = false;
      if (!ec && !self->closed_) self->guard([&] { self->deadline_passed(); });
    });
  }

  void deadline_passed() {
    const auto now = Clock::now();
    const Service& service = *core_->service;
    bool busy = false;
    for (auto& [id, st] : streams_) {
      if ((st->phase == Phase::receiving || st->phase == Phase::working) && st->due <= now) {
        if (!st->head_done) {
          // A header block never ended: nothing else can arrive on this connection.
          log::debug(kTarget,
                     fmt::format("HTTP/2 request head timed out from {}", peer_.to_string()));
          close_socket();
          return;
        }
        // A body that did not come in time, or a read's answer: 408. A request still
        // sending is reset once the answer is out.
        respond(id, *st, service.timeout_response());
      } else if (st->awaiting_room && st->due <= now) {
        st->awaiting_room = false;
        st->ex->answer_hold.reset();  // stops its wait
        respond(id, *st, Service::no_room_for_answer(*st->ex));
      }
      busy = busy || keeps_busy(*st);
    }
    if (!busy && !was_busy_ && quiet_from_ + core_->options().header_read_timeout <= now) {
      log::debug(kTarget, fmt::format("HTTP/2 connection idle, closed: {}", peer_.to_string()));
      close_socket();
      return;
    }
    step();
  }

  // --- nghttp2 callbacks

  static H2Connection* self_of(void* user_data) { return static_cast<H2Connection*>(user_data); }

  // nghttp2's callbacks are C: nothing may be thrown through them. A failure (an allocation)
  // fails the callback, which ends this connection's session.
  template <class F>
  static auto guarded(F&& f) noexcept -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    return guarded([&]() -> ssize_t {
      H2Connection* self = self_of(user_data);
      auto* st = static_cast<StreamState*>(source->ptr);
      st->awaiting_piece = false;
      while (st->offset == st->body.size() && st->source) {
        // Sent whole: the body no longer counts it, so it is not kept while the next is awaited.
        std::string().swap(st->body);
        st->offset = 0;
        std::string piece;
        switch (st->source->poll(piece, self->waker(id))) {
          case BodyStream::Poll::piece:
            st->body = std::move(piece);
            st->offset = 0;
            self->count_unsent(*st, st->body.size());
            break;
          case BodyStream::Poll::not_yet:
            st->awaiting_piece = true;
            return NGHTTP2_ERR_DEFERRED;
          case BodyStream::Poll::end:
            if (st->source->broken()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // a reset
            st->source.reset();
            break;
        }
      }
      std::size_t n = std::min(length, st->body.size() - st->offset);
      std::memcpy(buf, st->body.data() + st->offset, n);
      st->offset += n;
      self->count_unsent(*st, st->body.size() - st->offset);
      self->sent_bytes_ += n;
      if (st->offset == st->body.size() && !st->source) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        self->sent_whole_ = true;
      }
      return static_cast<ssize_t>(n);
    });
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      H2Connection* self = self_of(user_data);
      auto st = std::make_unique<StreamState>();
      st->due = Clock::now() + self->core_->options().header_read_timeout;
      self->streams_.emplace(frame->hd.stream_id, std::move(st));
      return 0;
    });
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                       std::size_t valuelen, std::uint8_t, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      const std::int32_t id = frame->hd.stream_id;
      StreamState* st = self->find(id);
      if (st == nullptr || st->phase != Phase::receiving) return 0;
      // Counted as decoded, before anything is copied: a field named by its table index costs
      // what it expands to.
      const std::size_t field = namelen + valuelen + 32;
      self->head_past_own_ -= past_stream_own(st->header_bytes);
      st->header_bytes += field;
      self->head_bytes_ += field;
      self->head_past_own_ += past_stream_own(st->header_bytes);
      const std::size_t max_head = self->core_->options().max_header_bytes;
      if (st->header_bytes > max_head) {
        self->drop_head(*st);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
      }
      // Past what the connection's other streams left, or past the room the ledger gives all
      // connections' heads: refused (the client may send it again).
      const bool over_connection = self->head_bytes_ > std::max(kHeadBudget, max_head);
      if (over_connection || !self->head_room_.hold(self->head_past_own_)) {
        self->drop_head(*st);
        if (!over_connection) note_room_refusal(HeadRoom::kAccount, "", "");
        // The reset nghttp2 adds for the failure finds this one queued and adds nothing.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      Request& req = st->ex->request;
      if (n == ":method") {
        req.method = std::string(v);
      } else if (n == ":path") {
        req.set_target(std::string(v));
      } else if (n == ":authority") {
        req.headers.add("host", v);
      } else if (!n.starts_with(":")) {
        req.headers.add(n, v);
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      std::int32_t id = frame->hd.stream_id;
      StreamState* st = self->find(id);
      if (st == nullptr) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
          (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
        self->on_request_head(id, *st, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self->on_request_complete(id, *st);
      }
      return 0;
    });
  }

  // An answer given before its request ended (refused at the head, a body over the limit, a
  // body that did not come in time) asks the client to stop sending it: the stream is reset
  // with NO_ERROR once the answer is out, so that it holds nothing more.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    const std::int32_t id = frame->hd.stream_id;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      StreamState* st = self->find(id);
      if (st == nullptr || st->phase != Phase::receiving) return 0;
      const Service& service = *self->core_->service;
      st->received += len;
      if (st->received > service.body_limit(*st->ex)) {
        std::string().swap(st->body);  // freed: an assigned empty string keeps its buffer
        self->respond(id, *st, service.body_too_large(*st->ex));
        return 0;
      }
      if (!st->ex->keeps_body) return 0;  // a body its route does not read is dropped
      // A kept body within the queued-body budget, or no more of it.
      if (!Service::admit_body(*st->ex, st->body.size() + len)) {
        std::string().swap(st->body);
        st->ex->request.queued_body.reset();
        self->respond(id, *st, Service::queue_full());
        return 0;
      }
      st->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  // Also a reset from the client: a body still streaming stops its producer, and work queued
  // for the request and not started is dropped (after an answer this changes nothing).
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      StreamState& st = *it->second;
      if (st.source) st.source->abandon();
      if (const auto& gone = st.ex->request.gone) gone->store(true);
      if (st.phase == Phase::ready) {
        std::erase(self->ready_, id);
        std::erase(self->awaiting_reservation_, id);
      }
      self->count_unsent(st, 0);
      self->forget_head(st);
      st.ex->answer_hold.reset();  // sent, or never to be: the answer holds nothing any more
      self->streams_.erase(it);
      return 0;
    });
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<ConnState> conn_;
  Stream& stream_;
  PeerAddress peer_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamState>> streams_;
  struct Arrived {
    std::int32_t id;
    bool making;
    Response response;
  };
  std::mutex inbox_mutex_;
  std::vector<Arrived> inbox_;      // under inbox_mutex_: answers not yet taken on the strand
  bool inbox_scheduled_ = false;    // under inbox_mutex_: a drain() is on its way to the strand
  std::deque<std::int32_t> ready_;  // complete requests in arrival order
  // Streams whose handler (again, for a dropped answer) waits for the reservation, in order.
  std::deque<std::int32_t> awaiting_reservation_;
  std::size_t working_ = 0;  // work slots taken
  std::size_t making_ = 0;   // of them, reads running without the reservation
  // The size of the last answer a read made: what each read starting is expected to add.
  std::size_t last_answer_ = kUnsentBudget;
  // The connection's own room for its streams' answers (server/unread_answers.hpp).
  std::shared_ptr<AnswerFloor> answer_floor_ = std::make_shared<AnswerFloor>();
  std::int32_t reserving_ = 0;  // the running handler that holds the reservation, 0: none
  std::size_t unsent_ = 0;      // answer bytes held for the client
  bool hold_dispatch_ = false;
  bool read_ended_ = false;  // the input ended or broke the protocol: nothing more is read
  bool read_again_ = false;  // a step that reads what a bounded read left is on its way
  std::array<char, 16384> read_buf_;
  bool held_much_ = false;  // its unsent answers reached the budget once
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;  // the socket is cancelled: nothing more is written
  bool closed_ = false;   // released: the stream may be gone
  asio::steady_timer write_done_;
  // The deadline timer and what it was armed for.
  asio::steady_timer timer_;
  Clock::time_point armed_at_{};
  bool armed_ = false;
  std::uint64_t generation_ = 0;
  Clock::time_point quiet_from_{};  // since when the connection waits only for its client
  bool was_busy_ = false;
  // Answer bytes taken since the connection last made progress, and whether an answer ended.
  std::size_t sent_bytes_ = 0;
  bool sent_whole_ = false;
  std::size_t head_bytes_ = 0;  // decoded head fields its open streams hold
  // Of them, what passes each stream's own kStreamOwnHead; past the connection's own share
  // too, it counts on the ledger (head_room_).
  std::size_t head_past_own_ = 0;
  HeadRoom head_room_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn,
                                  Stream& stream, std::string preread, PeerAddress peer) {
  auto h2 = std::make_shared<H2Connection<Stream>>(std::move(core), std::move(conn), stream, peer);
  co_await h2->run(std::move(preread));
}

template asio::awaitable<void> serve_http2<PlainStream>(std::shared_ptr<Core>,
                                                        std::shared_ptr<ConnState>, PlainStream&,
                                                        std::string, PeerAddress);
template asio::awaitable<void> serve_http2<TlsStream>(std::shared_ptr<Core>,
                                                      std::shared_ptr<ConnState>, TlsStream&,
                                                      std::string, PeerAddress);

}  // namespace halvex::server::detail
