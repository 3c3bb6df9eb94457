// Response compression with zlib (gzip, deflate) and zstd.
#include "server/compression.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>

#include "search/query_deadline.hpp"

namespace halvex::server {

namespace {

// Strips spaces and tabs from both ends. The result is a view into the same text, so it lives no
// longer than its source.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// q-value in thousandths; -1 when malformed.
int parse_q(std::string_view params) {
  // params: ";q=0.5;..." possibly with spaces
  while (!params.empty()) {
    // The search starts at 1 to skip the leading semicolon. For ";q=0.5;x" it finds 6, and the
    // piece taken is the 5 characters "q=0.5".
    auto semi = params.find(';', 1);
    std::string_view p = trim(params.substr(
        params.front() == ';' ? 1 : 0, semi == std::string_view::npos ? params.npos : semi - 1));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      // The first digit must be 0 or 1, which rules out signs, a bare ".5" and larger numbers.
      if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
      int q = (v[0] - '0') * 1000;
      if (v.size() > 1) {
        if (v[1] != '.') return -1;
        int scale = 100;
        for (std::size_t i = 2; i < v.size(); ++i) {
          // The scale runs 100, 10, 1 and then 0, so a fourth decimal is malformed. "0.25" gives 0
          // + 200 + 50 = 250.
          if (v[i] < '0' || v[i] > '9' || scale == 0) return -1;
          q += (v[i] - '0') * scale;
          scale /= 10;
        }
      }
      // Catches values such as "1.5", which add up to more than 1000.
      return q > 1000 ? -1 : q;
    }
    if (semi == std::string_view::npos) break;
    params = params.substr(semi);
  }
  // No q parameter means full preference.
  return 1000;
}

bool should_compress(const Response& response) {
  if (response.stream) return false;  // streamed bodies go out as they are
  // On so short a body the codec's own framing would eat up the gain.
  if (response.body.size() < 32) return false;
  // The body is already encoded, and a second coding would no longer match its header.
  if (response.headers.contains("content-encoding")) return false;
  if (const std::string* ct = response.headers.find("content-type")) {
    std::string_view type = *ct;
    // Parameters such as a charset are cut off before the type is compared.
    type = trim(type.substr(0, type.find(';')));
    std::string lower(type);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "application/grpc" || lower == "application/grpc-web" ||
        lower == "text/event-stream") {
      return false;
    }
    // Image formats are mostly compressed already; SVG is XML text and shrinks well.
    if (lower.starts_with("image/") && lower != "image/svg+xml") return false;
  }
  return true;
}

}  // namespace

// Picks the known coding with the highest q. For "gzip;q=0.5, zstd" gzip sets the best to 500 and
// zstd then wins with 1000. Names it doesn't know, "*" among them, are passed over, and Identity
// is the result when nothing qualifies.
Coding choose_coding(std::string_view header) {
  Coding best = Coding::Identity;
  int best_q = 0;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = trim(header.substr(0, comma));
    auto semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    int q = semi == std::string_view::npos ? 1000 : parse_q(item.substr(semi));
    Coding c = Coding::Identity;
    // Only the header's side is lowercased, so the names passed in must be lowercase.
    auto is = [&](std::string_view n) {
      if (name.size() != n.size()) return false;
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(name[i])) != n[i]) return false;
      }
      return true;
    };
    if (is("gzip") || is("x-gzip"))
      c = Coding::Gzip;
    else if (is("deflate"))
      c = Coding::Deflate;
    else if (is("zstd"))
      c = Coding::Zstd;
    // Strictly greater, so the earlier of two equal codings stays. Since the best starts at 0, a
    // coding with q=0 or a malformed q (-1) can't be chosen.
    if (c != Coding::Identity && q > best_q) {
      best = c;
      best_q = q;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return best;
}

namespace {

using Clock = std::chrono::steady_clock;
using Until = std::optional<Clock::time_point>;

// Input given to a codec at a time when the work has a time limit: a few hundred microseconds.
constexpr std::size_t kPiece = 256 << 10;

bool past(const Until& until) { return until && Clock::now() > *until; }

// One deflate stream per thread and wrapper, reset between responses: setting a stream up
// allocates about 256 KiB, which costs far more than compressing a 2 KiB answer.
class DeflateStream {
 public:
  explicit DeflateStream(bool zlib_wrapper) {
    // Window bits of 15 give the zlib wrapper; adding 16 makes zlib write a gzip header and
    // trailer instead.
    ok_ = deflateInit2(&zs_, 6, Z_DEFLATED, zlib_wrapper ? 15 : 15 | 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~DeflateStream() {
    if (ok_) deflateEnd(&zs_);
  }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // nullopt on a codec failure, and once the clock passes `until` (`*late` set).
  std::optional<std::string> compress(std::string_view data, const Until& until, bool* late) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return std::nullopt;
    std::string out;
    out.resize(deflateBound(&zs_, static_cast<uLong>(data.size())) + 32);
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    std::size_t off = 0;
    int rc = Z_OK;
    // The body runs at least once, so empty input still gets its Z_FINISH and yields a valid empty
    // stream.
    do {
      if (past(until)) {
        *late = true;
        return std::nullopt;
      }
      // Without a limit all input goes in at once. With one, 600 KiB goes in as 256, 256 and 88
      // KiB, with the clock read before each piece.
      const std::size_t n = until ? std::min(kPiece, data.size() - off) : data.size() - off;
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + off));
      zs_.avail_in = static_cast<uInt>(n);
      off += n;
      // Z_FINISH goes only with the last piece, because it ends the stream.
      rc = deflate(&zs_, off == data.size() ? Z_FINISH : Z_NO_FLUSH);
    } while (rc == Z_OK && off < data.size());
    // Anything but Z_STREAM_END, including an output buffer that filled up, means the stream is
    // incomplete and must not be sent.
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Owns one zstd context; copying is deleted because two owners would free it twice. Creation can
// fail, so users check for null.
struct ZstdContext {
  ZstdContext() : cctx(ZSTD_createCCtx()) {}
  ~ZstdContext() { ZSTD_freeCCtx(cctx); }
  ZstdContext(const ZstdContext&) = delete;
  ZstdContext& operator=(const ZstdContext&) = delete;
  ZSTD_CCtx* cctx;
};

std::optional<std::string> gzip_compress(std::string_view data, bool zlib_wrapper,
                                         const Until& until, bool* late) {
  if (data.size() > 0xffffffffu) return std::nullopt;  // zlib counts in 32 bits
  // Both streams are set up on a thread's first call, whichever wrapper it wants, and are kept
  // until the thread ends.
  thread_local DeflateStream gzip(false);
  thread_local DeflateStream zlib(true);
  return (zlib_wrapper ? zlib : gzip).compress(data, until, late);
}

std::optional<std::string> zstd_compress(std::string_view data, const Until& until, bool* late) {
  thread_local ZstdContext ctx;
  if (ctx.cctx == nullptr) return std::nullopt;
  std::string out;
  out.resize(ZSTD_compressBound(data.size()));
  if (!until) {
    std::size_t n =
        ZSTD_compressCCtx(ctx.cctx, out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
  }
  // In pieces, one frame: the same level, and the size known up front as in the one call.
  ZSTD_CCtx_reset(ctx.cctx, ZSTD_reset_session_and_parameters);
  // The pledged size is written into the frame header, and zstd reports an error at the end if the
  // input given doesn't add up to it.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(ctx.cctx, ZSTD_c_compressionLevel, 3)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(ctx.cctx, data.size()))) {
    return std::nullopt;
  }
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  std::size_t off = 0;
  while (true) {
    if (past(until)) {
      // The context is reused by this thread's next response, so the half-written frame is dropped
      // before leaving.
      ZSTD_CCtx_reset(ctx.cctx, ZSTD_reset_session_only);
      *late = true;
      return std::nullopt;
    }
    const std::size_t n = std::min(kPiece, data.size() - off);
    // True at once for empty input, so the frame is still opened and ended.
    const bool last = off + n == data.size();
    ZSTD_inBuffer from{data.data() + off, n, 0};
    std::size_t left = 0;
    do {
      left = ZSTD_compressStream2(ctx.cctx, &to, &from, last ? ZSTD_e_end : ZSTD_e_continue);
      // A full output buffer with data still to flush can make no progress, so without this check
      // the inner loop would never end.
      if (ZSTD_isError(left) || (to.pos == to.size && left != 0)) {
        ZSTD_CCtx_reset(ctx.cctx, ZSTD_reset_session_only);
        return std::nullopt;
      }
    } while (from.pos < from.size || (last && left != 0));
    off += n;
    if (last) break;
  }
  out.resize(to.pos);
  return out;
}

}  // namespace

std::optional<std::string> gzip_compress(std::string_view data, bool zlib_wrapper) {
  bool late = false;
  return gzip_compress(data, zlib_wrapper, std::nullopt, &late);
}

std::optional<std::string> zstd_compress(std::string_view data) {
  bool late = false;
  return zstd_compress(data, std::nullopt, &late);
}

Coding answer_coding(const Request& request, const Response& response) {
  const std::string* accept = request.headers.find("accept-encoding");
  if (accept == nullptr || !should_compress(response)) return Coding::Identity;
  return choose_coding(*accept);
}

// Returns false only when the work was given up, with the response untouched. True covers a
// compressed body as well as one left as it was.
bool compress_body(Response& response, Coding coding,
                   std::optional<std::chrono::steady_clock::time_point> until) {
  if (coding == Coding::Identity) return true;
  if (search::hold_for_tests(search::HoldStep::Compression, until)) return false;
  std::optional<std::string> packed;
  const char* name = "";
  bool late = false;
  switch (coding) {
    case Coding::Identity:
      return true;
    case Coding::Gzip:
      packed = gzip_compress(response.body, false, until, &late), name = "gzip";
      break;
    case Coding::Deflate:
      packed = gzip_compress(response.body, true, until, &late), name = "deflate";
      break;
    case Coding::Zstd:
      packed = zstd_compress(response.body, until, &late), name = "zstd";
      break;
  }
  // Must come before the check on packed: running late also leaves it empty, and would otherwise
  // pass for a codec failure and return true.
  if (late) return false;
  if (!packed) return true;  // a codec failure leaves the response as it was
  response.body = std::move(*packed);
  response.headers.set("content-encoding", name);
  // The old length described the uncompressed body.
  response.headers.remove("content-length");
  response.headers.add("vary", "accept-encoding");
  return true;
}

void compress_response(const Request& request, Response& response) {
  // No limit is passed, so the result is not looked at.
  compress_body(response, answer_coding(request, response));
}

}  // namespace halvex::server
