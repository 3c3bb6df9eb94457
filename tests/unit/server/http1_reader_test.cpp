// HTTP/1.1 request reading as the connections do it: fields beyond Beast's 16-bit lengths and
// trailers past the header limit are errors (431), never exceptions, however the bytes arrive.
#include "server/http1_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace halvex::server {
namespace {

constexpr std::size_t kHeaderLimit = 256 * 1024;

// The bytes in one piece, then in pieces of `step`: both readings must give `expected`.
void expect_reading(const std::string& bytes, std::size_t requests, bool too_large,
                    const std::string& what) {
  for (std::size_t step : {bytes.size(), std::size_t{1000}, std::size_t{7}}) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      pieces.push_back(std::string_view(bytes).substr(at, step));
    }
    const auto got = read_http1_requests(pieces, kHeaderLimit, 1 << 20);
    EXPECT_EQ(got.requests.size(), requests) << what << " step " << step;
    EXPECT_EQ(got.too_large, too_large) << what << " step " << step << ": " << got.error;
    EXPECT_LE(got.most_buffered, kHeaderLimit + step) << what << " step " << step;
  }
}

// `count` fields "<prefix><i>: <size bytes>".
std::string fields(const std::string& prefix, int count, std::size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += prefix + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  return out;
}

TEST(Http1Reader, OversizedFieldsAndTrailersAreErrors) {
  const std::string big(70000, 'x');
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  struct Case {
    std::string what;
    std::string bytes;
    std::size_t requests;
    bool too_large;
  };
  const Case cases[] = {
      {"value of 65 533 bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(65533, 'v') + "\r\n\r\n", 1,
       false},
      {"value of 65 534 bytes", "GET / HTTP/1.1\r\nX-A: " + std::string(65534, 'v') + "\r\n\r\n", 0,
       true},
      {"value of 70 000 bytes", "GET / HTTP/1.1\r\nX-A: " + big + "\r\n\r\n", 0, true},
      {"name of 65 535 bytes", "GET / HTTP/1.1\r\n" + std::string(65535, 'n') + ": 1\r\n\r\n", 0,
       true},
      {"head over the limit", "GET / HTTP/1.1\r\n" + fields("X-", 5, 60000) + "\r\n", 0, true},
      {"trailer of 70 KB", chunked + "X-T: " + big + "\r\n\r\n", 0, true},
      {"trailer section over the limit", chunked + fields("X-T", 10, 30000) + "\r\n", 0, true},
      {"small trailer, then a second request",
       chunked + "X-T: 1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n", 2, false},
  };
  for (const Case& c : cases) expect_reading(c.bytes, c.requests, c.too_large, c.what);
}

// A chunk line that breaks the framing is malformed (400), however long its size: a size of 17
// to 64 hex digits, past 64 bits, as much as a size that is no number. A 16-digit size is a
// number, over the body limit (413).
TEST(Http1Reader, BadChunkLinesAreMalformed) {
  const std::string head = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string line;
    bool malformed;
    std::string error;
  };
  const Case cases[] = {
      {std::string(16, 'F'), false, "body limit exceeded"},
      {"1" + std::string(16, '0'), true, "bad chunk"},
      {std::string(17, 'f'), true, "bad chunk"},
      {std::string(64, 'f'), true, "bad chunk"},
      {"zz", true, "bad chunk"},
      {"2;=x", true, "bad chunk extension"},
  };
  for (const Case& c : cases) {
    const std::string bytes = head + c.line + "\r\n{}\r\n0\r\n\r\n";
    for (std::size_t step : {bytes.size(), std::size_t{7}}) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        pieces.push_back(std::string_view(bytes).substr(at, step));
      }
      const auto got = read_http1_requests(pieces, kHeaderLimit, 1 << 20);
      EXPECT_TRUE(got.requests.empty()) << c.line;
      EXPECT_EQ(got.malformed, c.malformed) << c.line << ": " << got.error;
      EXPECT_EQ(got.error, c.error) << c.line;
      EXPECT_FALSE(got.too_large) << c.line;
    }
  }
}

// A chunk line, a final chunk or a trailer ended by a bare LF is malformed (400), however the
// bytes arrive: the parser alone would wait for a CRLF that never comes. An LF in a chunk's
// data is data.
TEST(Http1Reader, ChunkLinesEndedByABareLineFeedAreMalformed) {
  const std::string head = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string body;
    bool malformed;
    std::string read;  // the body read, when it is not malformed
  };
  const Case cases[] = {
      {"2\n{}\n0\n\n", true, ""},
      {"0\n\n", true, ""},
      {"2;a=b\n{}\r\n0\r\n\r\n", true, ""},
      {"2\r\n{}\r\n0\n\n", true, ""},
      {"2\r\n{}\r\n0\r\n\n", true, ""},
      {"2\r\n{}\r\n0\r\nX-T: 1\n\r\n", true, ""},
      {"3\r\n{\n}\r\n0\r\n\r\n", false, "{\n}"},
      {"1\r\n\n\r\n1\r\n\n\r\n0\r\nX-T: 1\r\n\r\n", false, "\n\n"},
  };
  for (const Case& c : cases) {
    const std::string bytes = head + c.body;
    for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        pieces.push_back(std::string_view(bytes).substr(at, step));
      }
      const auto got = read_http1_requests(pieces, kHeaderLimit, 1 << 20);
      const std::string what = ::testing::PrintToString(c.body) + " step " + std::to_string(step);
      EXPECT_EQ(got.malformed, c.malformed) << what << ": " << got.error;
      if (c.malformed) {
        EXPECT_TRUE(got.requests.empty()) << what;
      } else {
        ASSERT_EQ(got.requests.size(), 1u) << what << ": " << got.error;
        EXPECT_EQ(got.requests[0].body, c.read) << what;
      }
    }
  }
}

TEST(Http1Reader, TrailerFieldsFollowTheHeadAndTheBodyIsWhole) {
  const std::string bytes =
      "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: abc\r\n\r\n";
  const std::string_view piece[] = {bytes};
  const auto got = read_http1_requests(piece, kHeaderLimit, 1 << 20);
  ASSERT_EQ(got.requests.size(), 1u) << got.error;
  EXPECT_EQ(got.requests[0].body, "hello world");
  ASSERT_EQ(got.requests[0].headers.size(), 3u);
  EXPECT_EQ(got.requests[0].headers[2], (std::pair<std::string, std::string>{"X-Sum", "abc"}));
}

}  // namespace
}  // namespace halvex::server
