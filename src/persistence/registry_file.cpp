// Loading and rewriting registry files.
#include "persistence/registry_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/json_text_limits.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace halvex::persistence {

namespace {

// Loads and rewrites the JSON array files behind the registries. A load reads the text, checks its
// encoding, parses it and passes each element to the caller, then either commits the staged
// records or renames the file aside. A save checks size and nesting before it writes atomically.
// Environment failures are logged and returned as errors, while unusable content is logged and
// reported through a successful result that names the file's new place.
constexpr std::string_view kLoadTarget = "halvex_server";
constexpr std::string_view kPersistTarget = "halvex::server::routes";

// The pattern is known only at run time, so a malformed one throws here instead of failing to
// compile; one without "{}" drops the error's text.
std::string message_with(std::string_view pattern, std::string_view error) {
  return fmt::format(fmt::runtime(pattern), error);
}

// Renames without ever replacing an existing file. EEXIST when `to` exists.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two codes mean that the file system or the kernel lacks the no-replace rename. Every
  // other code, EEXIST included, is the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system lacks the flag: a hard link refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // The old name goes last, so an interruption between the two calls leaves the file under both
  // names, not under none.
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// `text` with every mention of `dir` made relative to it: "<dir>/x" becomes "x" and `dir`
// itself ".". Answers name files as the data directory sees them, not where it lies.
std::string relative_to(std::string_view text, const std::filesystem::path& dir) {
  // Trailing slashes are dropped so that "/data/" still matches the "/data" in "open /data: ...".
  std::string base = dir.string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // An empty base would match at position 0 again and again without consuming text, and the loop
  // would not end.
  if (base.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (true) {
    const std::size_t at = text.find(base);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    std::string_view rest = text.substr(at + base.size());
    // A path starts the text or follows a blank ("rename <from> <to>: ...").
    const bool starts_path = at == 0 || text[at - 1] == ' ';
    // With the directory "/data", "rename /data/a /data/b: x" becomes "rename a b: x", "open
    // /data: x" becomes "open .: x", and "/data2/a" stays as it is.
    if (starts_path && rest.starts_with('/')) {
      rest.remove_prefix(1);
    } else if (starts_path && (rest.empty() || rest.front() == ':' || rest.front() == ' ')) {
      out += '.';
    } else {
      out.append(base);  // not the directory: a longer name or other words
    }
    text = rest;
  }
  out.append(text);
  return out;
}

}  // namespace

Result<std::string> quarantine_file(const std::filesystem::path& path) {
  const std::string from = path.string();
  const std::string base = fmt::format("{}.corrupt-{}", from, common::unix_seconds());
  std::string to = base;
  for (int n = 1;; ++n) {
    int err = rename_no_replace(from, to);
    if (err == 0) break;
    // A taken name leads to the next try: the plain name first, then ".1" up to ".1000". A
    // collision on that last one, or any other error, ends the search.
    if (err != EEXIST || n > 1000) return fail(Error::from_errno(err, "rename " + from + ": "));
    to = fmt::format("{}.{}", base, n);
  }
  // A bare file name has no parent path; its directory is the current one.
  std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
  // Without the sync a crash could undo the rename and bring back the old name.
  if (auto st = common::file_io().fsync_dir(dir); !st) return fail(st.error());
  return to;
}

Status read_registry_text(std::string_view text,
                          common::FunctionRef<Status(common::JsonCursor&)> read) {
  auto events = common::JsonEvents::parse(text, kRegistryFileMaxDepth);
  if (!events) return fail(std::move(events.error()));
  return common::read_json_events(*events, common::kFileText, read);
}

Status check_registry_text(const RegistryFileInfo& info, std::string_view json_text) {
  if (json_text.size() > common::kJsonMaxTextBytes) {
    return fail(ErrorKind::BadRequest,
                fmt::format("The change cannot be stored: {} would pass {} bytes.", info.file_name,
                            common::kJsonMaxTextBytes));
  }
  // Both limits are inclusive. The size is tested first, so the depth scan is not run on a text
  // over the byte limit.
  if (common::json_text_depth(json_text) > kRegistryFileMaxDepth) {
    return fail(ErrorKind::BadRequest,
                fmt::format("The change cannot be stored: {} would nest deeper than {} levels.",
                            info.file_name, kRegistryFileMaxDepth));
  }
  return {};
}

Result<RegistryLoad> load_registry_file(
    const std::filesystem::path& data_dir, const RegistryFileInfo& info,
    common::FunctionRef<Status(common::JsonCursor&)> read_element,
    common::FunctionRef<void()> commit) {
  const std::filesystem::path path = data_dir / info.file_name;
  const std::string path_text = path.string();
  RegistryLoad out;

  // The log gets the text built from the pattern, but the caller gets the error unchanged.
  auto env_failure = [&](const Error& error) -> Result<RegistryLoad> {
    log::error(kLoadTarget, message_with(info.load_failed, error.message), {{"path", path_text}});
    return fail(error);
  };

  struct stat st {};
  if (::stat(path_text.c_str(), &st) != 0) {
    // Only ENOENT counts as a missing file. Were a permission error treated the same way, the
    // registry would look empty and a later save could replace the file's records.
    if (errno == ENOENT) return out;
    return env_failure(Error::from_errno(errno, "stat " + path_text + ": "));
  }
  // Stays true when the file is moved aside later, so such a load reports `found` with a count of
  // 0.
  out.found = true;

  auto text = common::read_file(path_text);
  if (!text) return env_failure(text.error());

  Status parsed;
  std::size_t count = 0;
  if (!common::is_valid_utf8(*text)) {
    parsed = fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  } else {
    parsed = read_registry_text(*text, [&](common::JsonCursor& c) {
      return c.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
        // Counted before the element is read, so a refused one is included; the number reaches the
        // result only after every element was accepted.
        ++count;
        return read_element(e);
      });
    });
  }
  if (!parsed) {
    // The move comes before the log event because the event carries the new name. If the move
    // fails, its error is logged and returned in place of the parse error.
    auto moved = quarantine_file(path);
    if (!moved) return env_failure(moved.error());
    log::error(kLoadTarget, message_with(info.load_failed, parsed.error().message),
               {{"path", path_text}, {"moved_to", *moved}});
    out.quarantined_to = std::move(*moved);
    return out;
  }

  commit();
  out.count = count;
  if (count > 0 && !info.loaded.empty()) {
    log::info(kLoadTarget, info.loaded, {{"count", count}});
  }
  return out;
}

Status save_registry_file(const std::filesystem::path& data_dir, const RegistryFileInfo& info,
                          std::string_view json_text) {
  if (auto fits = check_registry_text(info, json_text); !fits) return fits;
  const std::string path = (data_dir / info.file_name).string();
  common::AtomicWriteOptions options;
  options.secret = info.secret;
  auto st = common::write_file_atomic(path, json_text, options);
  if (st) return st;
  // Only the message is shortened; the event's `path` field keeps the full path.
  std::string message =
      message_with(info.persist_failed, relative_to(st.error().message, data_dir));
  log::error(kPersistTarget, message, {{"path", path}});
  // Copying the error keeps its kind, so callers can still tell failures apart after the text is
  // replaced.
  Error error = st.error();
  error.message = std::move(message);
  return fail(std::move(error));
}

}  // namespace halvex::persistence
