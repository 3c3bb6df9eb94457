// Dashboard files: lookups in the built-in tree, the directory file service and the mode choice.
#include "server/studio.hpp"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "server/extract.hpp"

namespace halvex::server {

namespace {

// The components of a path: empty ones dropped, and "." ones after the first position.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into the caller's text, so the result must not outlive that text.
  std::vector<std::string_view> out;
  bool first = true;
  while (true) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    // A "." is kept while no part has come before it: "./a//b/./c" gives ".", "a", "b", "c", which
    // does not equal the parts of "a/b/c".
    if (!part.empty() && !(part == "." && !first)) out.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Depth first, in entry order: the first entry whose path equals `wanted` as paths.
const StudioEntry* find_entry(const StudioEntry& dir, const std::vector<std::string_view>& wanted) {
  for (const StudioEntry& e : dir.entries) {
    // Entry paths are relative to the root at every depth, so the recursion passes `wanted` on
    // whole. A directory can match too, so a caller that needs a file has to check is_dir.
    if (path_components(e.path) == wanted) return &e;
    if (e.is_dir) {
      if (const StudioEntry* found = find_entry(e, wanted)) return found;
    }
  }
  return nullptr;
}

Response file_response(std::string_view path, std::string body) {
  Response r(200);
  r.headers.set("content-type", studio_content_type(path));
  r.body = std::move(body);
  return r;
}

Response method_not_allowed() {
  Response r(405);
  r.headers.set("allow", "GET,HEAD");
  return r;
}

// An empty file gives an empty string, not nullopt: inserting no characters marks `ss` as failed,
// but the check below looks at `in`.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Formats in UTC, which the literal GMT in the pattern relies on. In the C locale, 0 gives "Thu,
// 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the pattern counts as a failure, and the caller then ignores the header.
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range as [first, last]; nullopt for anything
// else (several ranges, other units), which is answered with the whole file.
struct ByteRange {
  // False for a well-formed range that selects no byte of the file; `first` and `last` then mean
  // nothing and the answer is 416.
  bool satisfiable = true;
  std::uint64_t first = 0, last = 0;
};

// For a file of 1000 bytes, "bytes=0-99" gives [0, 99], "bytes=-200" gives [800, 999],
// "bytes=900-5000" gives [900, 999], and "bytes=1000-" is unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view h, std::uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t) -> std::optional<std::uint64_t> {
    // Eighteen digits stay below 10^18, so the multiplication below cannot overflow 64 bits.
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {  // suffix: the last n bytes
    auto n = num(b);
    if (!n) return std::nullopt;
    // Testing for an empty file here keeps `size - 1` below from wrapping around.
    if (*n == 0 || size == 0) return ByteRange{false};
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  auto first = num(a);
  if (!first) return std::nullopt;
  // An open end becomes the largest value, which the min() below trims to the last byte.
  std::optional<std::uint64_t> last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : num(b);
  // A reversed range such as "bytes=5-2" counts as malformed, so it gets the whole file and not a
  // 416.
  if (!last || *last < *first) return std::nullopt;
  // This also catches an empty file, since any `first` is at least 0, so `size - 1` below cannot
  // wrap.
  if (*first >= size) return ByteRange{false};
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

// A file answer honouring If-Modified-Since and a single byte range.
Response conditional_file_response(const Request& request, const std::filesystem::path& path,
                                   std::string body) {
  // With the error code, a file whose time cannot be read is still served, without last-modified
  // and without the 304 check.
  std::error_code ec;
  auto mtime = std::filesystem::last_write_time(path, ec);
  std::optional<std::time_t> modified;
  if (!ec) {
    // Whole seconds, the resolution of the HTTP date, so a client that sends back the
    // last-modified it received compares equal and gets the 304.
    modified = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime));
  }
  if (const std::string* since = request.headers.find("if-modified-since"); since && modified) {
    // Decided before the range is looked at, so an unchanged file gets 304 even when a range was
    // asked for. A date that does not parse falls through to the full answer.
    if (auto t = parse_http_date(*since); t && *modified <= *t) {
      Response r(304);
      r.headers.set("last-modified", http_date(*modified));
      return r;
    }
  }
  Response r = file_response(path.filename().string(), std::move(body));
  r.headers.set("accept-ranges", "bytes");
  if (modified) r.headers.set("last-modified", http_date(*modified));
  if (const std::string* range = request.headers.find("range")) {
    // The size comes from the bytes read, not from the file system, so the range always fits the
    // body it is cut from.
    std::uint64_t size = r.body.size();
    if (auto br = parse_range(*range, size)) {
      if (!br->satisfiable) {
        Response bad(416);
        bad.headers.set("content-range", "bytes */" + std::to_string(size));
        return bad;
      }
      r.status = 206;
      r.headers.set("content-range", "bytes " + std::to_string(br->first) + "-" +
                                         std::to_string(br->last) + "/" + std::to_string(size));
      // Both ends are inclusive, hence the + 1: [800, 999] is 200 bytes.
      r.body = r.body.substr(br->first, br->last - br->first + 1);
    }
  }
  return r;
}

class EmbeddedFallback final : public StudioFallback {
 public:
  Response serve(const Request& request) const override {
    if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
    return serve_studio_file(request);
  }
};

class DirectoryFallback final : public StudioFallback {
 public:
  // A relative directory is taken from the process's working directory.
  explicit DirectoryFallback(std::string dir) : base_(std::filesystem::path(".") / dir) {
    if (std::filesystem::path(dir).is_absolute()) base_ = dir;
    auto text = read_file(base_ / "index.html");
    // Read once, at construction. If the file is missing or not valid UTF-8, the text stays empty
    // and unmatched paths get an empty page with status 200.
    if (text && common::is_valid_utf8(*text)) index_text_ = std::move(*text);
  }

  Response serve(const Request& request) const override {
    if (request.method != "GET" && request.method != "HEAD") return method_not_allowed();
    // Files are read from disk on each request, and "/" finds index.html that way. The copy kept
    // since construction answers paths for which lookup() finds nothing.
    if (auto file = lookup(request)) return *file;
    return serve_studio_index();
  }

 private:
  Response serve_studio_index() const {
    Response r(200);
    r.headers.set("content-type", "text/html; charset=utf-8");
    r.body = index_text_;
    return r;
  }

  // The file for a request path, never outside the base directory (".." components and
  // symbolic links leading out are treated as missing files).
  std::optional<Response> lookup(const Request& request) const {
    // Decoding comes before the checks, so they see the same text that the file path is built
    // from.
    std::string decoded = percent_decode(request.path);
    // A NUL would end the path early in the system calls, so the file opened would differ from the
    // name checked.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path rel;
    std::string_view rest = decoded;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (part == "..") return std::nullopt;
      // Parts hold no slash, so on POSIX none is absolute and able to replace what was joined
      // before it.
      if (!part.empty() && part != ".") rel /= std::string(part);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    std::error_code ec;
    std::filesystem::path full = base_ / rel;
    if (std::filesystem::is_directory(full, ec)) full /= "index.html";
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    // Both paths are resolved through their symbolic links before they are compared; otherwise a
    // link inside the directory could lead out unnoticed.
    auto base_canon = std::filesystem::weakly_canonical(base_, ec);
    if (ec) return std::nullopt;
    auto full_canon = std::filesystem::weakly_canonical(full, ec);
    if (ec) return std::nullopt;
    // Compares component by component, and the whole base must match. With base /srv/ui, the file
    // /srv/ui-old/x fails at "ui-old", where a plain text prefix would have matched.
    auto [b, f] =
        std::mismatch(base_canon.begin(), base_canon.end(), full_canon.begin(), full_canon.end());
    if (b != base_canon.end()) return std::nullopt;
    auto body = read_file(full);
    if (!body) return std::nullopt;
    return conditional_file_response(request, full, std::move(*body));
  }

  std::filesystem::path base_;
  std::string index_text_;
};

}  // namespace

// make_studio_fallback uses this to decide whether the embedded tree can be served at all. Unlike
// find_entry, it compares the path as exact text and passes over directories.
const StudioEntry* find_studio_index_file(const StudioEntry& dir) {
  for (const StudioEntry& e : dir.entries) {
    if (!e.is_dir && e.path == "index.html") return &e;
    if (e.is_dir) {
      if (const StudioEntry* found = find_studio_index_file(e)) return found;
    }
  }
  return nullptr;
}

std::string_view studio_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
  };
  // The match is on the end of the path and is case-sensitive: "a.json" does not end in ".js", and
  // "A.PNG" gets the default type.
  for (const auto& [end, type] : kTypes) {
    if (path.ends_with(end)) return type;
  }
  return "application/octet-stream";
}

Response serve_studio_file(const Request& request) {
  std::string_view path = request.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const StudioEntry& root = embedded_studio_root();
  // The path is compared without percent-decoding, unlike in directory mode. ".." has no special
  // meaning here, as the search covers just the tree's entries.
  const StudioEntry* match = find_entry(root, path_components(path));
  // A path that names a directory is no file, so it gets the root index.html like an unknown path.
  if (match != nullptr && !match->is_dir) return file_response(path, std::string(match->bytes));
  if (const StudioEntry* index = find_entry(root, {"index.html"})) {
    return file_response("index.html", std::string(index->bytes));
  }
  return Response(404);
}

// The order sets the precedence: disabling wins over a directory, and a directory wins over the
// embedded files, even when it does not exist.
std::shared_ptr<const StudioFallback> make_studio_fallback(const ServerOptions& options) {
  if (!options.studio_enabled) {
    log::info("halvex::server", "Studio is disabled");
    return nullptr;
  }
  if (options.studio_dir) {
    log::info("halvex::server", "Serving studio from filesystem", {{"dir", *options.studio_dir}});
    // A typo in the path leaves the dashboard blank: say so once, at start.
    std::error_code ec;
    // The checks just choose a warning; the directory fallback is built in any case. With the
    // error code, a path that cannot be examined counts as missing and does not throw.
    if (!std::filesystem::is_directory(*options.studio_dir, ec)) {
      log::warn("halvex::server", "Studio directory does not exist; the dashboard is blank",
                {{"dir", *options.studio_dir}});
    } else if (!std::filesystem::is_regular_file(
                   std::filesystem::path(*options.studio_dir) / "index.html", ec)) {
      log::warn("halvex::server", "Studio directory holds no index.html; the dashboard is blank",
                {{"dir", *options.studio_dir}});
    }
    return std::make_shared<DirectoryFallback>(*options.studio_dir);
  }
  // An embedded tree without index.html gives no fallback, and this case writes no log line.
  if (find_studio_index_file(embedded_studio_root()) != nullptr) {
    log::info("halvex::server", "Serving studio from embedded files");
    return std::make_shared<EmbeddedFallback>();
  }
  return nullptr;
}

}  // namespace halvex::server
