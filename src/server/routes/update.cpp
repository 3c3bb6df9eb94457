// The update download relay.
#include "server/routes/update.hpp"

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "http_client/http_client.hpp"
#include "server/app_state.hpp"
#include "server/routes/answer_later.hpp"

namespace halvex::server {

std::string download_disposition(const std::string* upstream) {
  if (upstream != nullptr) {
    bool visible = true;
    for (unsigned char ch : *upstream) visible &= ch == '\t' || (ch >= 32 && ch <= 126);
    if (visible) return *upstream;
  }
  return "attachment; filename=\"halvex-update\"";
}

namespace {

Response error_answer(int status, std::string_view message) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("error", message);
  w.end_object();
  return Response::json(w.take(), status);
}

// One GET to the maker's service: HTTPS verified, no redirect followed, bounded in time and
// size. The body is read inside the job.
http_client::HttpAnswer fetch_update_download(const std::string& url) {
  auto client = http_client::HttpClient::create();
  if (!client) {
    http_client::HttpAnswer failed;
    failed.error = client.error().message;
    return failed;
  }
  http_client::HttpRequest request;
  request.url = url;
  request.get = true;
  request.timeout = kUpdateDownloadTimeout;
  request.connect_timeout = kMakerServiceConnectTimeout;
  request.max_body_bytes = kMakerServiceMaxBody;
  request.text_body = false;
  request.keep_headers = true;
  return client->send(request);
}

// The answer to the fetched download.
Response download_answer(http_client::HttpAnswer answer) {
  using State = http_client::HttpAnswer::State;
  if (answer.state == State::SendFailed) {
    return error_answer(502, fmt::format("Upstream fetch failed: {}", answer.error));
  }
  if (answer.status != 200) {
    // 204 and 304 answers carry no body: the message then goes out as a 502.
    const bool bodiless = answer.status == 204 || answer.status == 304;
    return error_answer(bodiless ? 502 : static_cast<int>(answer.status),
                        fmt::format("Upstream returned HTTP {}", answer.status));
  }
  if (answer.state == State::ReadFailed) {
    return error_answer(502, fmt::format("Failed to read download body: {}", answer.error));
  }
  const std::string* disposition = nullptr;
  for (const auto& [name, value] : answer.headers) {
    if (name == "content-disposition") {
      disposition = &value;
      break;
    }
  }
  Response r(200);
  r.headers.set("content-type", "application/octet-stream");
  r.headers.set("content-disposition", download_disposition(disposition));
  r.body = std::move(answer.body);
  return r;
}

// The downloads waiting on the maker's service; never destroyed, as a place may be given
// back by a provider thread at any time.
WaitBound& download_waits() {
  static auto* bound = new WaitBound(kUpdateDownloadWaits);
  return *bound;
}

}  // namespace

Response update_download_handler(AppState& app, const Request& request, std::string_view api_base) {
  UpdateInfo info;
  if (app.update_status) info = app.update_status->read();
  if (!info.update_available || !info.download_available) {
    return error_answer(404, "No downloadable update available");
  }
  // No key is needed here: the waits are bounded so that nobody can take every provider
  // thread (or hold ten mebibytes per wait without end), and the excess is told so at once.
  auto place = download_waits().try_take();
  if (!place) {
    return error_answer(503, fmt::format("Too many update downloads in progress (at most {} at "
                                         "once); try again shortly",
                                         kUpdateDownloadWaits));
  }
  std::string url = maker_service_url(
      api_base, fmt::format("/api/versions/halvex/latest/download?platform={}", kUpdatePlatform));
  return answer_from_provider_pool(
      [place = std::move(place), url = std::move(url)] {
        return download_answer(fetch_update_download(url));
      },
      [](std::string_view what) {
        return error_answer(500, fmt::format("Download task panicked: {}", what));
      },
      request.gone);
}

}  // namespace halvex::server
