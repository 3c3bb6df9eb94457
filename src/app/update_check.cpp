// The update check and its loop.
#include "app/update_check.hpp"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/panic.hpp"
#include "common/log.hpp"
#include "common/record_reader.hpp"
#include "common/version.hpp"
#include "http_client/http_client.hpp"
#include "server/routes/update.hpp"

namespace halvex::app {
namespace {

// Asks a web service for the latest release, compares it with the running version and publishes
// the result in a shared status. check_for_update() sends the request, read_version_answer() turns
// the reply into a record or an error, and only a complete record reaches the status.
// start_update_check_loop() runs this on a detached thread, where update_check_loop() alternates
// between a check and a wait. A failed check is logged and dropped, and the next round tries
// again.
constexpr std::string_view kTarget = "halvex::app::update_check";
constexpr std::chrono::seconds kCheckPeriod{3600};

std::uint32_t parse_piece(std::string_view piece) {
  // from_chars accepts no leading "+", so one is removed here: "+7" gives 7, while "++7" still
  // starts with a sign and gives 0.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '+' || piece.front() == '-') return 0;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // Both tests are needed: "4294967296" fails with an out-of-range error, while "3rc" parses as 3
  // without error but stops before the end. Both count 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return v;
}

const common::RecordShape& latest_version_shape() {
  // The order of the fields sets the index that the switch in read_version_answer() receives, so
  // the two must change together.
  static const common::RecordShape shape(
      "LatestVersionResponse", {{"version", true, true}, {"releaseNotes"}, {"downloadAvailable"}});
  return shape;
}

}  // namespace

VersionTriple parse_version_triple(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    // Without a dot, substr takes the rest of the text. "2.10" gives {2, 10, 0}, and "1.2.3-beta"
    // gives {1, 2, 0} because its last piece is not a plain number.
    parts[i] = parse_piece(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

Result<server::UpdateInfo> read_version_answer(const std::string* send_error, long status,
                                               std::string_view body) {
  if (send_error != nullptr) {
    return fail(ErrorKind::Other, fmt::format("Version check request failed: {}", *send_error));
  }
  if (status != 200) {
    return fail(ErrorKind::Other, fmt::format("Version check returned HTTP {}", status));
  }
  std::string version;
  std::optional<std::string> notes;
  std::optional<bool> download;
  constexpr common::ReadOptions kAnswerText{common::JsonSource::Text, false, false};
  auto st = common::read_json_text(body, kAnswerText, [&](common::JsonCursor& c) {
    return c.read_record_object(latest_version_shape(), [&](common::JsonCursor& m, std::size_t i) {
      switch (i) {
        case 0:
          return m.read_string(version);
        case 1:
          return m.read_opt_string(notes);
        default:
          return m.read_opt_bool(download);
      }
    });
  });
  if (!st) {
    return fail(ErrorKind::Other,
                fmt::format("Failed to parse version response: {}", st.error().message));
  }
  server::UpdateInfo info;
  // Compared as numbers, major first, so 1.10.0 is newer than 1.9.5, which a text comparison would
  // reverse. This must come before version is moved from below.
  info.update_available =
      parse_version_triple(version) > parse_version_triple(common::kHalvexVersion);
  info.latest_version = std::move(version);
  info.release_notes = std::move(notes);
  info.download_available = download.value_or(false);
  return info;
}

void check_for_update(server::UpdateStatus& status, std::string_view api_base) {
  http_client::HttpAnswer answer;
  if (auto client = http_client::HttpClient::create(); !client) {
    answer.error = client.error().message;
  } else {
    http_client::HttpRequest request;
    request.url = server::maker_service_url(
        api_base, fmt::format("/api/versions/halvex/latest?platform={}", server::kUpdatePlatform));
    request.get = true;
    request.timeout = server::kUpdateCheckTimeout;
    request.connect_timeout = server::kMakerServiceConnectTimeout;
    request.max_body_bytes = server::kMakerServiceMaxBody;
    answer = client->send(request);
  }
  using State = http_client::HttpAnswer::State;
  Result<server::UpdateInfo> info;
  // The status line arrived but the body did not, so this counts as an unreadable answer. A failed
  // read with another status falls through and is reported by its HTTP code.
  if (answer.state == State::ReadFailed && answer.status == 200) {
    info =
        fail(ErrorKind::Other, fmt::format("Failed to parse version response: {}", answer.error));
  } else {
    info = read_version_answer(answer.state == State::SendFailed ? &answer.error : nullptr,
                               answer.status, answer.body);
  }
  if (!info) {
    log::debug(kTarget, fmt::format("Version check failed: {}", info.error().message));
    // The status keeps the record of the last successful check.
    return;
  }
  if (info->update_available) {
    // latest_version can be dereferenced because read_version_answer() sets it in every record it
    // returns.
    log::info(kTarget, "Update available",
              {{"current", common::kHalvexVersion}, {"latest", *info->latest_version}});
  }
  status.store(std::move(*info));
}

void update_check_loop(std::shared_ptr<server::UpdateStatus> status, std::string api_base,
                       std::chrono::milliseconds period, std::stop_token stop,
                       const UpdateCheck& check) {
  std::mutex mutex;
  // The plain std::condition_variable has no wait that takes a stop_token.
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    check(*status, api_base);
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up does not shorten the pause; only the
    // period or a stop request ends it. The period counts from the end of a check, so a slow check
    // delays the next one.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

void start_update_check_loop(std::shared_ptr<server::UpdateStatus> status, std::string api_base) {
  try {
    std::thread([status = std::move(status), base = std::move(api_base)]() mutable {
      // A default-made stop_token can never report a stop, so this loop has no end of its own. The
      // thread owns its copies of the arguments because the caller does not wait for it.
      update_check_loop(std::move(status), std::move(base), kCheckPeriod, std::stop_token{});
    }).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

}  // namespace halvex::app
