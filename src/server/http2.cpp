// HTTP/2 connections over nghttp2 (h2 after TLS, h2c by prior knowledge on the plain port).
//
// The connection runs on its strand: a reader coroutine feeds nghttp2 with received bytes and
// a write pump sends what nghttp2 queues. Requests run through the same pipeline as HTTP/1.1;
// their answers come back on the strand and are submitted as responses. A streamed body goes
// out as DATA frames as its pieces come: its stream is deferred while none is ready and resumed
// on the strand when the producer pushes or ends.
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "common/log.hpp"
#include "server/detail/net.hpp"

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

template <class Stream>
class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>> {
 public:
  H2Connection(std::shared_ptr<Core> core, std::shared_ptr<ConnState> conn, Stream& stream,
               PeerAddress peer)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        stream_(stream),
        peer_(peer),
        write_done_(conn_->strand, std::chrono::steady_clock::time_point::max()) {}

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string preread) {
    if (!init()) co_return;
    auto self = this->shared_from_this();
    conn_->on_shutdown = [self] { self->goaway(); };
    if (conn_->shutting_down) goaway();
    bool ok = feed(preread.data(), preread.size());
    kick();
    std::array<char, 16384> buf;
    while (ok && !closed_) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      error_code ec;
      std::size_t n = co_await stream_.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      ok = feed(buf.data(), n);
      kick();
    }
    // Let a write in progress finish before the stream goes away.
    while (writing_) {
      error_code ignored;
      co_await write_done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    closed_ = true;
    conn_->on_shutdown = nullptr;
    // The client has gone: bodies still streaming stop their producers, and work still queued
    // for its requests is dropped.
    for (auto& [id, st] : streams_) {
      if (st->source) st->source->abandon();
      st->source.reset();
      if (const auto& gone = st->ex->request.gone) gone->store(true);
    }
  }

 private:
  struct StreamState {
    std::shared_ptr<Service::Exchange> ex = std::make_shared<Service::Exchange>();
    std::size_t header_bytes = 0;
    bool overflow = false;
    bool responded = false;
    std::string body;  // request body while receiving, then the response body (or its piece)
    std::size_t offset = 0;
    std::shared_ptr<BodyStream> source;  // the rest of a streamed response body
  };

  bool init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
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

  // Also called from completion handlers outside the reader coroutine: a failure here closes
  // this connection, nothing else.
  void kick() {
    try {
      kick_unguarded();
    } catch (const std::exception& e) {
      log::debug(kTarget,
                 fmt::format("HTTP/2 connection failed from {}: {}", peer_.to_string(), e.what()));
      writing_ = false;
      close_socket();
    }
  }

  void kick_unguarded() {
    if (writing_ || closed_) return;
    out_.clear();
    while (out_.size() < 65536) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close_socket();
        return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        close_socket();
      }
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(out_),
                      asio::bind_executor(conn_->strand, [self](error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->write_done_.cancel();
                        if (ec) {
                          self->close_socket();
                          return;
                        }
                        self->kick();
                      }));
  }

  void close_socket() {
    if (closed_) return;
    error_code ignored;
    lowest(stream_).cancel(ignored);
  }

  void goaway() {
    if (closed_ || session_ == nullptr) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    kick();
  }

  StreamState* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void on_request_head(std::int32_t id, StreamState& st) {
    Request& req = st.ex->request;
    req.version = 20;
    req.peer = peer_;
    if (auto immediate = core_->service->begin(*st.ex)) respond(id, std::move(*immediate));
  }

  void on_request_complete(std::int32_t id, StreamState& st) {
    if (st.responded) return;
    const Service& service = *core_->service;
    if (st.overflow) {
      respond(id, service.body_too_large(*st.ex));
      return;
    }
    st.ex->request.body = std::move(st.body);
    st.body.clear();
    st.ex->request.gone = std::make_shared<std::atomic<bool>>(false);
    st.responded = true;  // answered by the dispatch below
    auto self = this->shared_from_this();
    dispatch_handler(core_, st.ex, conn_->strand, service.answer_deadline(*st.ex),
                     [self, id](Response r) { self->submit(id, std::move(r)); });
  }

  void respond(std::int32_t id, Response r) {
    if (StreamState* st = find(id)) st->responded = true;
    submit(id, std::move(r));
  }

  void submit(std::int32_t id, Response r) {
    StreamState* st = find(id);
    if (st == nullptr || closed_) return;
    const bool head_only = st->ex->head_only;
    core_->service->finish(*st->ex, r);  // a streamed body stays uncompressed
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
    if (!head_only) st->source = std::move(r.stream);
    bool with_body = !head_only && (!r.body.empty() || st->source);
    st->body = std::move(r.body);
    st->offset = 0;
    nghttp2_data_provider prd{};
    prd.source.ptr = st;
    prd.read_callback = &read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &prd : nullptr);
    kick();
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
    kick();
  }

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
      auto* st = static_cast<StreamState*>(source->ptr);
      while (st->offset == st->body.size() && st->source) {
        std::string piece;
        switch (st->source->poll(piece, self_of(user_data)->waker(id))) {
          case BodyStream::Poll::piece:
            st->body = std::move(piece);
            st->offset = 0;
            break;
          case BodyStream::Poll::not_yet:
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
      if (st->offset == st->body.size() && !st->source) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    });
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      self_of(user_data)->streams_.emplace(frame->hd.stream_id, std::make_unique<StreamState>());
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      StreamState* st = self->find(frame->hd.stream_id);
      if (st == nullptr || st->responded) return 0;
      st->header_bytes += namelen + valuelen + 32;
      if (st->header_bytes > self->core_->options().max_header_bytes) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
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
        self->on_request_head(id, *st);
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        if (StreamState* again = self->find(id)) self->on_request_complete(id, *again);
      }
      return 0;
    });
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      StreamState* st = self->find(id);
      if (st == nullptr || st->responded || st->overflow) return 0;
      if (st->body.size() + len > self->core_->service->body_limit(*st->ex)) {
        st->overflow = true;
        st->body.clear();
        st->body.shrink_to_fit();
        return 0;
      }
      st->body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  // Also a reset from the client: a body still streaming stops its producer.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    return guarded([&]() -> int {
      H2Connection* self = self_of(user_data);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      if (it->second->source) it->second->source->abandon();
      // Work still queued for the request is dropped (after an answer this changes nothing).
      if (const auto& gone = it->second->ex->request.gone) gone->store(true);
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
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  asio::steady_timer write_done_;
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
