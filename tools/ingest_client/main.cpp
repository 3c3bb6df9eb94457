// halvex-ingest: loads a JSON-lines file into a collection over the binary ingest protocol.
// Batch collections get 5,000-document DocBatches and a Commit; realtime collections get
// UpsertBatches, resent after the server's Backpressure pause.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/record_reader.hpp"
#include "ingest/messages.hpp"
#include "persistence/binary_document.hpp"
#include "schema/schema_reader.hpp"
#include "schema/typed_document.hpp"

namespace {

using namespace halvex;
using Clock = std::chrono::steady_clock;

// Full batches in both modes hold this many documents; the last may hold fewer. It also bounds how
// many encoded records are kept in memory.
constexpr std::size_t kBatchDocs = 5000;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t http_port = 8108;
  std::uint16_t ingest_port = 8109;
  std::string collection;
  std::string file;
  std::optional<std::string> schema_file;
  std::optional<std::string> api_key;
};

// std::exit does not unwind the stack, so destructors of local objects such as the Connection do
// not run; the system closes the socket when the process ends.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "halvex-ingest: %s\n", message.c_str());
  std::exit(1);
}

const char* kUsage =
    "usage: halvex-ingest --collection NAME --file DOCS.jsonl [--host 127.0.0.1]\n"
    "                     [--http-port 8108] [--ingest-port 8109]\n"
    "                     [--schema SCHEMA.json | --api-key KEY (or HALVEX_API_KEY)]\n";

std::uint16_t port_of(const std::string& text) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters as in "80x", and values outside 1 to 65535, so the
  // cast below cannot truncate. On overflow strtol returns the limit of long, which fails the
  // range check too.
  if (end == text.c_str() || *end != '\0' || v < 1 || v > 65535) die("invalid port " + text);
  return static_cast<std::uint16_t>(v);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Apart from help, options come in pairs of name and value, so a name in last place is
    // reported before it is even looked up.
    if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", a, kUsage));
    const std::string v = argv[++i];
    if (a == "--host")
      o.host = v;
    else if (a == "--http-port")
      o.http_port = port_of(v);
    else if (a == "--ingest-port")
      o.ingest_port = port_of(v);
    else if (a == "--collection")
      o.collection = v;
    else if (a == "--file")
      o.file = v;
    else if (a == "--schema")
      o.schema_file = v;
    else if (a == "--api-key")
      o.api_key = v;
    else
      die(fmt::format("unknown option {}\n{}", a, kUsage));
  }
  if (o.collection.empty() || o.file.empty()) die(kUsage);
  // A key given on the command line wins over the environment. This has to precede the next check,
  // which accepts a key from either source.
  if (!o.api_key) {
    if (const char* env = std::getenv("HALVEX_API_KEY")) o.api_key = env;
  }
  if (!o.schema_file && !o.api_key) die("give --schema FILE, or --api-key KEY to read the schema");
  return o;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than size * n would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET /collections/{name}: the collection description, whose members hold the schema.
std::string fetch_schema(const Options& o) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) die("cannot start the HTTP client");
  // Percent-encoding keeps a name with a slash or a space within one path segment.
  char* escaped =
      curl_easy_escape(curl, o.collection.c_str(), static_cast<int>(o.collection.size()));
  const std::string url = fmt::format("http://{}:{}/collections/{}", o.host, o.http_port, escaped);
  curl_free(escaped);
  std::string body;
  // The key is dereferenced unchecked: parse() guarantees one whenever no schema file was given,
  // the only case in which this function is called. The list must stay alive until the transfer is
  // over.
  curl_slist* headers = curl_slist_append(nullptr, ("X-TYPESENSE-API-KEY: " + *o.api_key).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Has to be read before the handle is cleaned up. It stays 0 if no response arrived, which is
  // why rc is judged first below.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) die(fmt::format("GET {} failed: {}", url, curl_easy_strerror(rc)));
  if (status != 200) die(fmt::format("GET {} answered {}: {}", url, status, body));
  return body;
}

class Connection {
 public:
  Connection(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // The address family is left open, so both IPv4 and IPv6 addresses may come back; the loop
    // takes the first that accepts a connection.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      die("cannot resolve " + host);
    }
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) die(fmt::format("cannot connect to {}:{}", host, port));
  }
  ~Connection() { ::close(fd_); }

  // Sends one message and reads its answer: {type, payload}.
  std::vector<std::uint8_t> call(const std::vector<std::uint8_t>& payload) {
    const auto bytes = ingest::frame(payload);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error return; otherwise SIGPIPE would end the process before die() could report
      // it.
      const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) die("connection lost while sending");
      sent += static_cast<std::size_t>(r);
    }
    std::uint8_t prefix[4];
    read_exact(prefix, 4);
    // The length is big-endian: bytes 00 00 01 02 mean 258.
    const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | prefix[3];
    // Checked before allocating. A length of 0 would leave no type byte, and anything above 1 MiB
    // is refused.
    if (n == 0 || n > (1u << 20)) die("the server sent a malformed frame");
    std::vector<std::uint8_t> answer(n);
    read_exact(answer.data(), n);
    return answer;
  }

 private:
  void read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) die("the server closed the connection");
      got += static_cast<std::size_t>(r);
    }
  }
  int fd_ = -1;
};

// Reads width bytes, at most 8, most significant first. p.at() throws if the message is too short,
// so a truncated field is not read past its end.
std::uint64_t be(const std::vector<std::uint8_t>& p, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p.at(at + i);
  return v;
}

// Ends the load on an Error frame, naming it.
void expect_ack(const std::vector<std::uint8_t>& answer, const std::string& what) {
  if (!answer.empty() && answer[0] == 0x10) return;
  // An error holds the type byte, a 2-byte code, a 4-byte text length and then the text from
  // offset 7. The stated length is capped at the bytes that really arrived.
  if (!answer.empty() && answer[0] == 0x12 && answer.size() >= 7) {
    const auto code = be(answer, 1, 2);
    const auto len = be(answer, 3, 4);
    const std::string text(answer.begin() + 7,
                           answer.begin() + 7 + std::min<std::size_t>(len, answer.size() - 7));
    die(fmt::format("{}: server error {}: {}", what, code, text));
  }
  die(fmt::format("{}: unexpected answer type 0x{:02x}", what, answer.empty() ? 0 : answer[0]));
}

// The counterpart of be(): 5000 in 4 bytes becomes 00 00 13 88.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str32(std::vector<std::uint8_t>& out, const std::string& s) {
  put_be(out, s.size(), 4);
  out.insert(out.end(), s.begin(), s.end());
}

struct Progress {
  Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  std::uint64_t docs = 0;
  std::uint64_t bytes = 0;
  void report(bool final) {
    const auto now = Clock::now();
    // Prints at most once a second, however fast batches complete; the final report is exempt.
    if (!final && now - last < std::chrono::seconds(1)) return;
    last = now;
    // The floor avoids a division by zero when no measurable time has passed.
    const double secs = std::max(1e-9, std::chrono::duration<double>(now - start).count());
    std::fprintf(stderr, "%s%llu documents, %.0f docs/s, %.1f MB%s", final ? "" : "\r",
                 static_cast<unsigned long long>(docs), docs / secs, bytes / 1e6,
                 final ? "" : "   ");
    if (final) std::fprintf(stderr, " in %.2f s\n", secs);
    std::fflush(stderr);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string schema_text = o.schema_file ? read_file(*o.schema_file) : fetch_schema(o);
  auto value = common::parse_json(schema_text);
  if (!value) die("the schema is not JSON: " + value.error().message);
  auto schema = schema::deserialize_schema_value(*value);
  if (!schema) die("the schema does not read: " + schema.error().message);
  schema->prepare();
  const bool realtime = schema->index_mode == schema::IndexMode::Realtime;

  // Opened before connecting, so an unreadable file ends the run before any ingest has been
  // started on the server.
  std::ifstream in(o.file, std::ios::binary);
  if (!in) die("cannot read " + o.file);
  Connection conn(o.host, o.ingest_port);
  Progress progress;

  if (!realtime) {
    std::vector<std::uint8_t> start{1};
    put_str32(start, o.collection);
    start.push_back(0);
    expect_ack(conn.call(start), "StartIngest");
  }
  std::vector<std::uint8_t> records;
  std::uint32_t in_batch = 0;
  auto flush = [&] {
    // Makes the closing flush harmless when nothing is left: 10,000 documents go out as two
    // batches and the third call returns here.
    if (in_batch == 0) return;
    std::vector<std::uint8_t> msg;
    if (realtime) {
      msg.push_back(5);
      put_str32(msg, o.collection);
      msg.push_back(0);
    } else {
      msg.push_back(2);
    }
    put_be(msg, in_batch, 4);
    msg.insert(msg.end(), records.begin(), records.end());
    for (;;) {
      auto answer = conn.call(msg);
      if (!answer.empty() && answer[0] == 0x13) {
        // The pause in milliseconds follows the type byte. msg is left untouched, so the same
        // complete batch is sent again until some other answer arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(be(answer, 1, 4)));
        continue;
      }
      expect_ack(answer, realtime ? "UpsertBatch" : "DocBatch");
      break;
    }
    // Counted only once the batch is acknowledged, so the progress line never includes documents
    // still in flight. The bytes are encoded records, without the message header.
    progress.docs += in_batch;
    progress.bytes += records.size();
    progress.report(false);
    records.clear();
    in_batch = 0;
  };

  std::string line;
  std::uint64_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Blank lines are skipped but still counted, so reported line numbers match the file. The \r
    // covers empty lines in files with Windows line endings.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc_value = common::parse_json(line);
    if (!doc_value) die(fmt::format("line {}: {}", line_no, doc_value.error().message));
    // The first bad line ends the run. Batches already acknowledged have been sent by then, but
    // for a batch collection no Commit follows them.
    auto typed = schema::TypedDocument::from_json(*doc_value, *schema, 0);
    if (!typed) die(fmt::format("line {}: {}", line_no, typed.error().message));
    auto record = persistence::encode_document(*typed, schema->fields);
    if (!record) die(fmt::format("line {}: {}", line_no, record.error()));
    records.insert(records.end(), record->begin(), record->end());
    if (++in_batch == kBatchDocs) flush();
  }
  flush();
  // Must come after the closing flush, or the documents of the last partial batch would be sent
  // after the Commit.
  if (!realtime) expect_ack(conn.call({3}), "Commit");
  progress.report(true);
  return 0;
}
