// POST /api/feedback, /api/share-query and /api/ai/chat: the dashboard's relays to the
// maker's service, and the installation of every dashboard endpoint.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "server/body_channel.hpp"
#include "server/extract.hpp"
#include "server/provider_pool.hpp"
#include "server/routes/answer_later.hpp"
#include "server/routes/relay_client.hpp"
#include "server/routes/studio_routes.hpp"
#include "server/unread_answers.hpp"
#include "server/update_status.hpp"

namespace halvex::server {
namespace {

constexpr std::string_view kServerVersion = "0.6.1";

Response error_answer(int status, std::string_view message) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("error", message);
  w.end_object();
  return Response::json(w.take(), status);
}

std::string compact_sorted(const boost::json::value& v) {
  common::JsonWriter w;
  w.value(v);
  return w.take();
}

bool visible_ascii(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch != '\t' && (ch < 32 || ch > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The outcome of a feedback or share job.
struct RelayResult {
  std::optional<std::string> failure;  // "Feedback request failed: ..."
  RelayAnswer answer;
};

// The relay's answer to the service's: a failure as 502, a JSON body passed on re-encoded.
Response relay_answer(const RelayResult& outcome) {
  if (outcome.failure) return error_answer(502, *outcome.failure);
  const RelayAnswer& a = outcome.answer;
  auto parsed = common::parse_json(a.body);
  const int status = static_cast<int>(a.status);
  if (!parsed) {
    return status == 200 ? Response::json("{\"ok\":true}") : error_answer(status, "Upstream error");
  }
  return Response::json(compact_sorted(*parsed), status);
}

// Runs `job` on the provider pool (the service may hold its answer for the whole relay
// time-out) and answers from there.
template <class Job>
Response relay_later(const Request& request, Job job) {
  return answer_from_provider_pool([job = std::move(job)] { return relay_answer(job()); },
                                   [](std::string_view what) {
                                     return error_answer(502,
                                                         fmt::format("task panicked: {}", what));
                                   },
                                   request.gone);
}

RelayResult feedback_relay_task(const std::string& url, const std::optional<std::string>& client,
                                const std::string& body) {
  std::vector<std::string> headers;
  if (client) headers.push_back("X-Forwarded-For: " + *client);
  RelayResult r;
  r.answer = relay_post_json(url, body, headers);
  if (r.answer.failed) r.failure = fmt::format("Feedback request failed: {}", r.answer.error);
  return r;
}

RelayResult share_query_relay_task(const std::string& url, const std::string& body) {
  RelayResult r;
  r.answer = relay_post_json(url, body, {});
  if (r.answer.failed) r.failure = fmt::format("Share request failed: {}", r.answer.error);
  return r;
}

std::string error_event(std::string_view text) {
  common::JsonWriter w;
  w.begin_object();
  w.member_string("error", text);
  w.member_string("type", "error");
  w.end_object();
  return "data: " + w.take() + "\n\n";
}

void ai_chat_relay_task(const std::string& url, const std::string& body,
                        const std::shared_ptr<BodyChannel>& channel) {
  auto failure = relay_post_stream(
      url, body, [&](std::string_view piece) { return channel->push(std::string(piece)); },
      [&] { return !channel->consumer_gone(); });
  // Fails at once when the client has gone.
  (void)channel->push(failure ? error_event(*failure) : std::string("data: [DONE]\n\n"));
  channel->close();
}

}  // namespace

std::optional<std::string> relay_client_address(const Headers& headers) {
  if (const std::string* xff = headers.find("x-forwarded-for"); xff && visible_ascii(*xff)) {
    std::string_view v = *xff;
    return std::string(trim(v.substr(0, v.find(','))));
  }
  if (const std::string* real = headers.find("x-real-ip"); real && visible_ascii(*real)) {
    return *real;
  }
  return std::nullopt;
}

Response feedback_handler(std::string_view api_base, const Request& request) {
  auto body = json_value_body(request);
  if (!body) return body.error();
  if (auto* obj = body->if_object()) {
    if (!obj->contains("appVersion")) (*obj)["appVersion"] = kServerVersion;
    if (!obj->contains("platform")) (*obj)["platform"] = "linux";
  }
  std::string url = maker_service_url(api_base, "/api/feedback");
  return relay_later(
      request, [url = std::move(url), client = relay_client_address(request.headers),
                text = compact_sorted(*body)] { return feedback_relay_task(url, client, text); });
}

Response share_query_handler(std::string_view api_base, const Request& request) {
  auto body = json_value_body(request);
  if (!body) return body.error();
  auto member = [&](std::string_view key) -> std::string {
    const auto* obj = body->if_object();
    const auto* v = obj ? obj->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  common::JsonWriter w;
  w.begin_object();
  w.member_string("content", member("query"));
  w.member_string("product", "halvex");
  w.member_string("title", member("title"));
  w.end_object();
  std::string url = maker_service_url(api_base, "/api/share");
  return relay_later(request, [url = std::move(url), text = w.take()] {
    return share_query_relay_task(url, text);
  });
}

Response ai_chat_handler(std::string_view api_base, const Request& request) {
  auto body = json_value_body(request);
  if (!body) return body.error();
  auto channel = std::make_shared<BodyChannel>(32, open_answer_hold(request, "/api/ai/chat"));
  auto reader = channel->reader();
  // On the provider pool: the relay waits on the service and on its client, and must hold no
  // thread that saves or builds need. Not started when the client has gone before its turn.
  run_on_provider_pool([url = maker_service_url(api_base, "/api/ai/chat"),
                        text = compact_sorted(*body),
                        channel] { ai_chat_relay_task(url, text, channel); },
                       request.gone);
  Response r(200);
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.headers.set("connection", "keep-alive");
  r.stream = std::move(reader);
  return r;
}

void install_studio_routes(ServerRoutes& routes, StudioSettings settings) {
  auto store = std::make_shared<SavedQueryStore>();
  store->data_dir = std::move(settings.data_dir);
  auto base = std::make_shared<const std::string>(std::move(settings.api_base));
  Router& r = routes.studio;
  using S = auth::RouteScope;
  constexpr RouteGroup g = RouteGroup::Studio;
  // Saved queries are the server's shared state; the relays send the client's own text out
  // and answer with the relay's reply, no collection's data.
  r.add(
      "GET", "/api/studio/queries",
      [store](AppState&, Request&) { return list_saved_queries_handler(*store); }, g,
      S::server_read_all());
  r.add(
      "POST", "/api/studio/queries",
      [store](AppState&, Request& req) { return save_query_handler(*store, req); }, g,
      S::server_change());
  r.add(
      "DELETE", "/api/studio/queries/{name}",
      [store](AppState&, Request& req) { return delete_saved_query_handler(*store, req); }, g,
      S::server_change());
  r.add(
      "POST", "/api/share-query",
      [base](AppState&, Request& req) { return share_query_handler(*base, req); }, g,
      S::server_read());
  r.add(
      "POST", "/api/ai/chat",
      [base](AppState&, Request& req) { return ai_chat_handler(*base, req); }, g,
      S::server_read());
  r.add(
      "POST", "/api/feedback",
      [base](AppState&, Request& req) { return feedback_handler(*base, req); }, g,
      S::server_read());
}

}  // namespace halvex::server
