// Pieces of the pipeline without sockets: errors, router, compression, CORS, URI redaction.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <string>

#include "common/log_capture.hpp"
#include "server/api_error.hpp"
#include "server/compression.hpp"
#include "server/cors.hpp"
#include "server/extract.hpp"
#include "server/router.hpp"
#include "server/service.hpp"
#include "server/studio.hpp"

namespace halvex::server {
namespace {

// Drives the parts of the HTTP pipeline by direct calls on Request, Response, Router and Service
// objects. Much of it is tables of cases, with the row's input streamed into the failure message.
// The service tests follow the order a request takes: Service::create, then begin on an Exchange
// whose method, target and peer are set, then finish with the response. Metrics and log events are
// observed from outside, through a sink in the shared state and a log capture opened before the
// calls. The extraction tests at the end receive refusals as ready responses in the error side of
// the result.
TEST(ApiErrorTest, KindsStatusesAndBodies) {
  struct Case {
    ApiError::Kind kind;
    int status;
    const char* code;
  } cases[] = {
      {ApiError::NotFound, 404, "not_found"},
      {ApiError::BadRequest, 400, "bad_request"},
      {ApiError::Conflict, 409, "conflict"},
      {ApiError::Unauthorized, 401, "unauthorized"},
      {ApiError::Forbidden, 403, "forbidden"},
      {ApiError::Internal, 500, "internal"},
      {ApiError::ServiceUnavailable, 503, "service_unavailable"},
      {ApiError::RequestTimeout, 408, "request_timeout"},
      {ApiError::TooManyRequests, 429, "too_many_requests"},
      {ApiError::InsufficientStorage, 507, "insufficient_storage"},
  };
  for (const Case& c : cases) {
    Response r = ApiError(c.kind, "m").into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ApiError::code_text(c.kind), c.code);
    // The body carries the message alone; the code text does not appear in it.
    EXPECT_EQ(r.body, "{\"message\":\"m\"}");
    EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  }
  EXPECT_EQ(ApiError(ApiError::NotFound, "").into_response().body, "{\"message\":\"\"}");
  // Quotes and line breaks in a message are escaped, so the body stays valid JSON whatever the
  // message holds.
  EXPECT_EQ(ApiError(ApiError::BadRequest, "a\"b\nc").into_response().body,
            "{\"message\":\"a\\\"b\\nc\"}");
  // Internal errors are mapped by kind: an Io error becomes 500, while NotFound keeps its meaning
  // as 404.
  EXPECT_EQ(ApiError::from(Error{ErrorKind::Io, "disk", 5}).status(), 500);
  EXPECT_EQ(ApiError::from(Error{ErrorKind::NotFound, "x", 0}).status(), 404);
}

TEST(ApiErrorTest, EventLevels) {
  // Has to exist before the responses are built, because into_response is what logs the event.
  log::LogCapture capture;
  (void)ApiError(ApiError::TooManyRequests, "slow down").into_response();
  (void)ApiError(ApiError::ServiceUnavailable, "down").into_response();
  auto events = capture.find("HTTP error");
  ASSERT_EQ(events.size(), 2u);
  // The level depends on the status: a 429 is logged at Debug, a 503 at Error.
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].field("status"), "429");
  EXPECT_EQ(events[0].field("error_type"), "too_many_requests");
  EXPECT_EQ(events[1].level, log::Level::Error);
  EXPECT_EQ(events[1].target, "halvex::server::error");
}

TEST(RouterTest, TableShape) {
  Router r = api_router();
  // Counts registrations of a method on a path, so it exceeds the number of paths. Adding or
  // removing an endpoint means changing one or both of these numbers.
  EXPECT_EQ(r.registration_count(), 94u);
  EXPECT_EQ(r.routes().size(), 56u);  // distinct paths
}

// The path is matched first and the method second. A known path without the method gives a match
// with a null handler, and an empty result means that no pattern fits the path. So DELETE on
// documents/search stops at the literal route and does not fall back to documents/{id} with the id
// "search". A trailing slash is significant: /health/ matches nothing.
TEST(RouterTest, Matching) {
  Router r = api_router();
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no route
    bool has_handler;
  } cases[] = {
      {"GET", "/collections/books/documents/search", "/collections/{name}/documents/search", true},
      {"GET", "/collections/books/documents/export", "/collections/{name}/documents/export", true},
      {"GET", "/collections/books/documents/abc", "/collections/{name}/documents/{id}", true},
      {"DELETE", "/collections/books/documents/search", "/collections/{name}/documents/search",
       false},
      {"PUT", "/collections/books/documents/import-binary",
       "/collections/{name}/documents/import-binary", true},
      {"POST", "/collections/books/documents/compact", "/collections/{name}/documents/compact",
       true},
      {"POST", "/collections/books/overrides", "/collections/{name}/overrides", false},
      {"HEAD", "/health", "/health", true},
      // The literal segment wins even when only POST is registered on it.
      {"GET", "/stemming/dictionaries/import", "/stemming/dictionaries/import", false},
      {"GET", "/stemming/dictionaries/en", "/stemming/dictionaries/{id}", true},
      {"GET", "/collections/", nullptr, false},
      {"GET", "/health/", nullptr, false},
      {"GET", "/", nullptr, false},
  };
  for (const Case& c : cases) {
    auto m = r.match(c.method, c.path);
    if (c.pattern == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    EXPECT_EQ(m->route->pattern, c.pattern) << c.path;
    EXPECT_EQ(m->handler != nullptr, c.has_handler) << c.method << " " << c.path;
  }
  auto m = r.match("GET", "/collections/bo%20oks/documents/x1");
  // Parameters come in the order of the pattern and keep their percent encoding; path_param does
  // the decoding later.
  ASSERT_EQ(m->params.size(), 2u);
  EXPECT_EQ(m->params[0], (std::pair<std::string, std::string>("name", "bo%20oks")));
  EXPECT_EQ(m->params[1].second, "x1");
  // The list holds the methods of the matched path, comma-separated without spaces and not sorted:
  // the second path starts with POST.
  EXPECT_EQ(r.match("DELETE", "/collections/b")->allow(), "GET,HEAD,PATCH,DELETE");
  EXPECT_EQ(r.match("GET", "/api/mcp")->allow(), "POST,GET,HEAD,DELETE");
}

// The highest weight wins and a missing weight counts as 1, so zstd at 0.8 beats gzip at 0.5. A
// weight of 0 rules a coding out, which leaves deflate in the fifth row. Names are matched without
// regard to case, br is not offered, and an entry with an unreadable weight does not win over a
// valid one.
TEST(CompressionTest, ChooseCoding) {
  struct Case {
    const char* header;
    Coding coding;
  } cases[] = {
      {"zstd", Coding::Zstd},
      {"gzip, deflate, br, zstd", Coding::Gzip},
      {"br", Coding::Identity},
      {"gzip;q=0.5, zstd;q=0.8", Coding::Zstd},
      {"gzip;q=0, deflate", Coding::Deflate},
      {"GZIP", Coding::Gzip},
      {"identity", Coding::Identity},
      {"gzip;q=bad, zstd", Coding::Zstd},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_coding(c.header), c.coding) << c.header;
}

TEST(CompressionTest, RoundTripsAndRules) {
  std::string body(3000, 'a');
  Request req;
  req.headers.set("accept-encoding", "deflate");
  Response r = Response::json(body);
  compress_response(req, r);
  EXPECT_EQ(*r.headers.find("content-encoding"), "deflate");
  std::string out(body.size(), '\0');
  // In and out: uncompress reads it as the room in the buffer and sets it to the number of bytes
  // written.
  uLongf len = static_cast<uLongf>(out.size());
  // uncompress expects a zlib header and checksum, so this also fixes that the deflate coding is
  // sent in zlib format and not as a raw stream.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                       reinterpret_cast<const Bytef*>(r.body.data()), r.body.size()),
            Z_OK);
  EXPECT_EQ(out, body);

  auto z = *zstd_compress(body);
  std::string back(body.size(), '\0');
  // On failure ZSTD_decompress returns an error code in place of the size, and that would not
  // equal 3000.
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z.data(), z.size()), body.size());

  // These types are passed over although the body is long and the client accepts deflate.
  for (const char* type : {"image/png", "text/event-stream", "application/grpc"}) {
    Response keep(200);
    keep.headers.set("content-type", type);
    keep.body = body;
    compress_response(req, keep);
    EXPECT_FALSE(keep.headers.contains("content-encoding")) << type;
  }
  // SVG is text, so it is compressed even though image/png is not.
  Response svg(200);
  svg.headers.set("content-type", "image/svg+xml");
  svg.body = body;
  compress_response(req, svg);
  EXPECT_TRUE(svg.headers.contains("content-encoding"));
  // The type is the same as in the first case, so it is the size of 31 bytes that keeps this body
  // as it is.
  Response small = Response::json(std::string(31, 'x'));
  compress_response(req, small);
  EXPECT_FALSE(small.headers.contains("content-encoding"));
}

// With a time limit the codecs take the body in pieces: the same bytes come back, and a limit
// already passed leaves the response as it was.
TEST(CompressionTest, InPiecesUnderATimeLimit) {
  std::string body;
  // Gives a little over 1 MiB, at least 1060921 bytes, of varied digits. The length is not a round
  // number, so the last piece is likely to be a partial one.
  for (int i = 0; body.size() < (1 << 20) + 12345; ++i) body += std::to_string(i * 7919) + ",";
  // Far enough away that the limit cannot pass while the test runs.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (Coding coding : {Coding::Gzip, Coding::Deflate, Coding::Zstd}) {
    Response r = Response::json(body);
    ASSERT_TRUE(compress_body(r, coding, later));
    std::string back(body.size(), '\0');
    if (coding == Coding::Zstd) {
      EXPECT_EQ(*r.headers.find("content-encoding"), "zstd");
      EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), r.body.data(), r.body.size()),
                body.size());
    } else {
      // Zeroing sets the allocator members to null, which zlib takes as a request for its default
      // allocator, and gives inflateInit2 a defined input pointer.
      z_stream zs{};
      // 15 is the largest window; adding 16 tells zlib to expect a gzip header and trailer instead
      // of the zlib ones.
      ASSERT_EQ(inflateInit2(&zs, coding == Coding::Gzip ? 15 | 16 : 15), Z_OK);
      zs.next_in = reinterpret_cast<Bytef*>(r.body.data());
      zs.avail_in = static_cast<uInt>(r.body.size());
      zs.next_out = reinterpret_cast<Bytef*>(back.data());
      zs.avail_out = static_cast<uInt>(back.size());
      // One call with Z_FINISH is enough because the output buffer holds the whole body.
      // Z_STREAM_END also means that the trailing checksum matched.
      EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
      EXPECT_EQ(zs.total_out, body.size());
      inflateEnd(&zs);
    }
    EXPECT_EQ(back, body);

    Response late = Response::json(body);
    // The earliest possible time point has passed on any clock reading. The call returns false and
    // leaves body and headers alone, so the caller can still send the answer uncompressed.
    EXPECT_FALSE(compress_body(late, coding, std::chrono::steady_clock::time_point::min()));
    EXPECT_EQ(late.body, body);
    EXPECT_FALSE(late.headers.contains("content-encoding"));
  }
  // An answer compressed where it was made is not compressed again.
  Request req;
  req.headers.set("accept-encoding", "gzip");
  Response r = Response::json(body);
  compress_response(req, r);
  const std::string once = r.body;
  // The request still accepts gzip; the content-encoding already on the response is what turns the
  // choice to Identity.
  EXPECT_EQ(answer_coding(req, r), Coding::Identity);
  compress_response(req, r);
  EXPECT_EQ(r.body, once);
}

// A lone "*" opens the server to every origin, and mixing it with named origins is refused. An
// origin that holds a control character is dropped while its neighbours stay in order. An empty
// list is valid and gives settings with no origins.
TEST(CorsTest, Settings) {
  EXPECT_TRUE(build_cors_settings({"*"})->open);
  auto list = build_cors_settings({"https://a", "bad\x01origin", "https://b"});
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->open);
  EXPECT_EQ(list->origins, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_FALSE(build_cors_settings({"*", "https://a"}).has_value());
  EXPECT_TRUE(build_cors_settings({})->origins.empty());
}

TEST(ServiceTest, RedactsKeyAndLabelsMethods) {
  // The whole parameter goes, name and value, with the name matched in any case. The separators
  // are mended: the ? stays while another parameter follows or precedes, and goes when the key was
  // the sole one.
  EXPECT_EQ(redact_uri("/collections?x-typesense-api-key=secret&a=1"), "/collections?a=1");
  EXPECT_EQ(redact_uri("/c?a=1&X-TYPESENSE-API-KEY=s"), "/c?a=1");
  EXPECT_EQ(redact_uri("/c?x-typesense-api-key=s"), "/c");
  EXPECT_EQ(redact_uri("/c"), "/c");
  EXPECT_EQ(method_label("PATCH"), "PATCH");
  // Unknown methods share one label, so a client cannot create new metric series by inventing
  // method names.
  EXPECT_EQ(method_label("BREW"), "OTHER");
}

// Records the label pairs in call order. The views are copied into strings because they need not
// outlive the call.
struct CountingSink : HttpMetricsSink {
  std::vector<std::pair<std::string, std::string>> seen;
  void count_http_request(std::string_view method, std::string_view path) override {
    seen.emplace_back(std::string(method), std::string(path));
  }
};

TEST(ServiceTest, MetricLabelsArePatterns) {
  auto sink = std::make_shared<CountingSink>();
  auto state = std::make_shared<AppState>();
  ServerOptions o;
  o.studio_enabled = false;
  state->config = std::make_shared<const ServerOptions>(o);
  state->metrics = sink;
  state->ip_allowlist = std::make_shared<const std::vector<IpRange>>();
  auto service = Service::create(state, api_router(), {}, {});
  ASSERT_TRUE(service.has_value());
  // The targets carry names, ids and a key that must not turn up in a label. Calling begin is
  // enough for a request to be counted.
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/collections/books/documents/search?q=a&x-typesense-api-key=k"},
           {"POST", "/collections/books/documents"},
           {"GET", "/collections/books/documents/abc"},
           {"GET", "/stemming/dictionaries/en"},
           {"GET", "/no/such/secret-path"},
           {"BREW", "/health"}}) {
    Service::Exchange ex;
    ex.request.method = method;
    ex.request.set_target(target);
    ex.request.peer = PeerAddress::v4({127, 0, 0, 1}, 1);
    (void)(*service)->begin(ex);
  }
  // The query is gone and the path is replaced by its route's pattern, or by "unmatched" if there
  // is none. The label of the documents route ends in a slash that the request did not have. An
  // unknown method does not affect the path label.
  std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/collections/{name}/documents/search"},
      {"POST", "/collections/{name}/documents/"},
      {"GET", "/collections/{name}/documents/{id}"},
      {"GET", "/stemming/dictionaries/{id}"},
      {"GET", "unmatched"},
      {"OTHER", "/health"},
  };
  EXPECT_EQ(sink->seen, want);
}

TEST(ServiceTest, OnlyServerFailuresLogResponseFailedAtError) {
  auto state = std::make_shared<AppState>();
  ServerOptions o;
  o.studio_enabled = false;
  state->config = std::make_shared<const ServerOptions>(o);
  state->ip_allowlist = std::make_shared<const std::vector<IpRange>>();
  auto service = Service::create(state, api_router(), {}, {});
  ASSERT_TRUE(service.has_value());
  struct Case {
    std::string target;
    int status;
    bool failed;           // whether "response failed" is logged at ERROR
    // Defaults to false, so just the last row has to name it.
    bool refusal = false;  // Service::queue_full(): 503 with Retry-After
  };
  // The rows show that the status alone does not decide: 500, 503 and 507 count as failures but
  // 501 does not, and a 503 is judged also by its path and by whether the service itself refused
  // the request.
  for (const Case& c : std::vector<Case>{{"/health", 200, false},
                                         {"/health", 404, false},
                                         {"/health", 413, false},
                                         {"/health", 429, false},
                                         {"/health", 501, false},
                                         {"/health", 500, true},
                                         {"/health", 503, true},
                                         {"/health", 507, true},
                                         // The probe's "not ready" is an answer, not a failure.
                                         {"/health/ready", 503, false},
                                         {"/health/ready", 500, true},
                                         {"/collections/books/documents/b1", 503, true},
                                         // A designed refusal is no server fault.
                                         {"/collections/books/documents/b1", 503, false, true}}) {
    // A fresh capture for each row, so an event from an earlier row is not counted again.
    log::LogCapture capture;
    Service::Exchange ex;
    ex.request.method = "GET";
    ex.request.set_target(c.target);
    ex.request.peer = PeerAddress::v4({127, 0, 0, 1}, 1);
    (void)(*service)->begin(ex);
    // queue_full builds a 503 as well; the same path and status with a plain response is the
    // failing row before it.
    Response r = c.refusal ? Service::queue_full() : Response(c.status);
    (*service)->finish(ex, r);
    auto events = capture.find("response failed");
    EXPECT_EQ(events.size(), c.failed ? 1u : 0u) << c.target << " " << c.status;
    for (const auto& e : events) {
      EXPECT_EQ(e.level, log::Level::Error);
      EXPECT_EQ(e.field("path"), c.target);
      EXPECT_EQ(e.field("status"), std::to_string(c.status));
      EXPECT_EQ(e.field("method"), "GET");
    }
  }
}

TEST(StudioTest, EmbeddedTree) {
  const StudioEntry& root = embedded_studio_root();
  const StudioEntry* index = find_studio_index_file(root);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  // The root's entries, in their fixed order.
  std::vector<std::string_view> names;
  for (const StudioEntry& e : root.entries) names.push_back(e.path);
  EXPECT_EQ(names, (std::vector<std::string_view>{"apple-touch-icon.png", "assets",
                                                  "favicon-16x16.png", "favicon-32x32.png",
                                                  "favicon.ico", "favicon.svg", "index.html"}));
  const StudioEntry& assets = root.entries[1];
  ASSERT_TRUE(assets.is_dir);
  // Guards the reads of entries[0] below.
  ASSERT_FALSE(assets.entries.empty());

  auto get = [](std::string target) {
    Request req;
    req.method = "GET";
    req.set_target(std::move(target));
    return serve_studio_file(req);
  };
  // An entry's path includes its directory. The cut of 8 characters further down removes
  // "/assets/" and leaves the bare name, to be joined to a differently spelled directory.
  const std::string asset = "/" + std::string(assets.entries[0].path);
  Response file = get(asset);
  EXPECT_EQ(file.body, assets.entries[0].bytes);
  // Compared as paths: repeated slashes and "." after the first component do not matter.
  EXPECT_EQ(get("/assets//./" + asset.substr(8)).body, file.body);
  // A trailing slash still finds the file: falling back to the index page would have given
  // text/html.
  EXPECT_EQ(*get("/favicon.ico/").headers.find("content-type"), "application/octet-stream");
  // ".." matches nothing; a directory is not served: both give the index page.
  for (const char* path :
       {"/", "/assets", "/assets/", "/assets/../index.html", "/client/route", "/./favicon.svg"}) {
    // Unknown paths such as /client/route get the index page too, so the reply to them looks just
    // like the one to "/".
    Response r = get(path);
    EXPECT_EQ(r.body, index->bytes) << path;
    EXPECT_EQ(*r.headers.find("content-type"), "text/html; charset=utf-8") << path;
  }
}

// The type follows from the exact ending of the whole path, compared with case. F.JS and a.js/
// therefore get the default type, as do endings outside the list such as .ttf and .ico.
TEST(StudioTest, ContentTypeByTheEndOfThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.js", "application/javascript"},
      {"x.css", "text/css"},
      {"index.html", "text/html; charset=utf-8"},
      {"f.svg", "image/svg+xml"},
      {"f.png", "image/png"},
      {"m.json", "application/json"},
      {"a/b.woff2", "font/woff2"},
      {"b.woff", "font/woff"},
      {"w.wasm", "application/wasm"},
      {"favicon.ico", "application/octet-stream"},
      {"f.ttf", "application/octet-stream"},
      {"F.JS", "application/octet-stream"},
      {"a.js/", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(studio_content_type(path), type) << path;
}

}  // namespace
}  // namespace halvex::server

namespace halvex::server {
namespace {

// The content type is checked before the body is parsed: valid JSON without the header is a 415.
// Parsing problems, the empty body included, are a 400, and JSON that parses but does not fit the
// target type is a 422.
TEST(ExtractTest, JsonBodyRefusals) {
  Request req;
  req.body = "{\"a\":1}";
  auto no_type = json_value_body(req);
  ASSERT_FALSE(no_type.has_value());
  EXPECT_EQ(no_type.error().status, 415);
  EXPECT_EQ(no_type.error().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(*no_type.error().headers.find("content-type"), "text/plain; charset=utf-8");

  // Parameters after the type and letter case do not matter, and any of the application types here
  // with a +json ending counts as JSON.
  for (const char* type :
       {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
    req.headers.set("content-type", type);
    EXPECT_TRUE(json_value_body(req).has_value()) << type;
  }
  // Being JSON by name is not enough: the type has to be under application.
  req.headers.set("content-type", "text/json");
  EXPECT_EQ(json_value_body(req).error().status, 415);

  req.headers.set("content-type", "application/json");
  for (const char* bad : {"", "{\"a\":", "{} x", "[1,]"}) {
    req.body = bad;
    auto r = json_value_body(req);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_TRUE(r.error().body.starts_with("Failed to parse the request body as JSON: "));
  }
  // The brackets balance, so this is well-formed JSON; 200 levels of nesting exceed the reader's
  // depth limit.
  req.body = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(json_value_body(req).error().status, 400);  // too deep

  Response shape = json_body_refusal(Error{ErrorKind::InvalidData, "missing field `name`", 0});
  EXPECT_EQ(shape.status, 422);
  EXPECT_EQ(shape.body,
            "Failed to deserialize the JSON body into the target type: missing field `name`");
  EXPECT_EQ(query_refusal("duplicate field `q`").body,
            "Failed to deserialize query string: duplicate field `q`");
}

// Decoding happens on access, from the raw values the router stores. %20 becomes a space, while
// %zz is no hex pair and stays as it is, and + is not read as a space. %FF decodes to a byte that
// is not valid UTF-8, which is the client's error and gives 400. Asking for a parameter the route
// does not have is a server mistake and gives 500.
TEST(ExtractTest, PathParamsAndText) {
  Request req;
  req.params = {{"name", "bo%20oks"}, {"id", "%FF"}, {"odd", "a%zz+b"}};
  EXPECT_EQ(*path_param(req, "name"), "bo oks");
  auto bad = path_param(req, "id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().body, "Invalid URL: Invalid UTF-8 in `id`");
  EXPECT_EQ(*path_param(req, "odd"), "a%zz+b");
  EXPECT_EQ(path_param(req, "missing").error().status, 500);

  // A two-byte UTF-8 sequence after the h passes unchanged; the lone 0xff below cannot occur in
  // UTF-8 and is refused.
  req.body = "h\xc3\xa9";
  EXPECT_EQ(*text_body(req), "h\xc3\xa9");
  req.body = "\xff";
  EXPECT_EQ(text_body(req).error().status, 400);
}

}  // namespace
}  // namespace halvex::server
