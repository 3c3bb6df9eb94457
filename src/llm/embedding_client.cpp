// request_embeddings: request building, attempts and the reading of the answer.
#include "llm/embedding_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "http_client/http_client.hpp"
#include "llm/thread_http_client.hpp"

namespace halvex::llm {
namespace {

// Turns a list of texts into one vector per text through a remote call. request_embeddings picks
// the endpoint, builds the JSON body, sends it up to the allowed number of times and hands the
// first status-200 body to read_embedding_answer. A failed send or another status uses up an
// attempt and moves on to the next, while a body that cannot be read or has the wrong shape ends
// the call at once. The failures raised here go through refuse, so they share one error kind.
std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::BadRequest, std::move(message));
}

std::string request_body(const std::vector<std::string>& texts, std::string_view model) {
  std::size_t reserve = 32 + model.size();
  // The 3 extra bytes are for two quotes and a comma. Escaped characters can need more, so this is
  // an estimate and not a limit.
  for (const auto& t : texts) reserve += t.size() + 3;
  common::JsonWriter w(common::JsonStyle::Compact, reserve);
  w.begin_object();
  w.key("input");
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
  w.member_string("model", model);
  w.end_object();
  return w.take();
}

// A JSON number as the nearest 32-bit float; anything else 0.0.
float element_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<float>(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return static_cast<float>(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return static_cast<float>(v.get_double());
    default:
      // A null or a string still fills its slot, so the vector keeps the length of the received
      // array.
      return 0.0f;
  }
}

}  // namespace

std::string_view sent_model_name(std::string_view model_name) {
  const auto slash = model_name.find('/');
  // Only the first slash counts: "openai/a/b" is sent as "a/b", and a name ending in its first
  // slash becomes empty.
  return slash == std::string_view::npos ? model_name : model_name.substr(slash + 1);
}

Result<std::string> embedding_endpoint(const schema::EmbedModelConfig& model) {
  // Tested first, so a configured url also wins for openai/ names.
  if (model.url) return *model.url;
  if (model.model_name.starts_with("openai/")) return std::string(kDefaultEmbeddingEndpoint);
  return refuse(fmt::format(
      "Embedding model `{}` needs a `url` (only openai/* models have a default endpoint).",
      model.model_name));
}

Result<std::vector<Embedding>> read_embedding_answer(std::string_view body, std::size_t expected) {
  auto parsed = common::parse_json(body);
  if (!parsed) return refuse(fmt::format("Invalid embedding response: {}", parsed.error().message));
  const boost::json::object* top = parsed->if_object();
  // A top level that is not an object gives null here and so ends in the same error as a missing
  // `data`.
  const boost::json::value* data = top ? top->if_contains("data") : nullptr;
  if (!data || !data->is_array()) return refuse("Embedding response missing `data` array");
  const boost::json::array& items = data->get_array();
  // Callers match vectors to texts by position, so a shorter or longer list cannot be used. The
  // order of the items is taken as the order of the texts.
  if (items.size() != expected) {
    return refuse(
        fmt::format("Embedding response has {} vectors for {} inputs", items.size(), expected));
  }
  std::vector<Embedding> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const boost::json::object* obj = item.if_object();
    const boost::json::value* emb = obj ? obj->if_contains("embedding") : nullptr;
    if (!emb || !emb->is_array()) return refuse("Embedding item missing `embedding`");
    const boost::json::array& values = emb->get_array();
    Embedding& vec = out.emplace_back();
    vec.reserve(values.size());
    // Lengths are not compared here, so vectors of different sizes pass; embed_documents checks
    // them against num_dim where the field sets one.
    for (const auto& v : values) vec.push_back(element_value(v));
  }
  return out;
}

Result<std::vector<Embedding>> request_embeddings(const schema::EmbedModelConfig& model,
                                                  const std::vector<std::string>& texts,
                                                  std::optional<std::uint64_t> timeout_ms,
                                                  std::optional<std::uint64_t> attempts) {
  // Comes before the endpoint lookup, so an empty list succeeds even for a model without a usable
  // endpoint.
  if (texts.empty()) return std::vector<Embedding>{};
  auto endpoint = embedding_endpoint(model);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  http_client::HttpRequest post;
  post.url = std::move(*endpoint);
  post.body = request_body(texts, sent_model_name(model.model_name));
  post.headers.emplace_back("Content-Type: application/json; charset=utf-8");
  if (model.api_key) post.headers.push_back("Authorization: Bearer " + *model.api_key);
  // Milliseconds past what the clock type holds are as good as no limit; 0 becomes 1 ms in
  // the client, so an attempt is always bounded.
  const std::uint64_t ms = std::min<std::uint64_t>(timeout_ms.value_or(kDefaultEmbeddingTimeoutMs),
                                                   std::uint64_t{1} << 62);
  // The cap of 2^62 fits a signed 64-bit integer, so the cast cannot turn a huge timeout negative.
  post.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  post.max_body_bytes = kMaxEmbeddingAnswerBytes;
  // At least one try means the loop runs, so last_failure is set whenever the end of the function
  // is reached.
  const std::uint64_t tries =
      std::max<std::uint64_t>(attempts.value_or(kDefaultEmbeddingAttempts), 1);

  auto client = thread_http_client();
  // Failing to get a client is not retried; the attempts cover only sends.
  if (!client) return refuse(fmt::format("Embedding request failed: {}", client.error().message));

  std::string last_failure;
  for (std::uint64_t attempt = 0; attempt < tries; ++attempt) {
    // The same request is sent on each attempt, with its timeout applying anew.
    http_client::HttpAnswer answer = (*client)->send(post);
    switch (answer.state) {
      case http_client::HttpAnswer::State::SendFailed:
        last_failure = fmt::format("Embedding request failed: {}", answer.error);
        // Inside the switch, `continue` goes to the next attempt, while the `break` of the
        // received case leaves only the switch and falls through to the status check.
        continue;
      case http_client::HttpAnswer::State::ReadFailed:
        return refuse(fmt::format("Failed to read embedding response: {}", answer.error));
      case http_client::HttpAnswer::State::Received:
        break;
    }
    if (answer.status != 200) {
      // Overwrites the earlier failure: if the first of two tries fails to send and the second
      // returns HTTP 500, only the 500 is reported.
      last_failure =
          fmt::format("Embedding endpoint returned HTTP {}: {}", answer.status, answer.body);
      continue;
    }
    return read_embedding_answer(answer.body, texts.size());
  }
  return refuse(std::move(last_failure));
}

}  // namespace halvex::llm
