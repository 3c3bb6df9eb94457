// The remote embeddings call: one request shape (OpenAI-style `input` and `model`), its
// attempts, the reading of the answer and its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "schema/field_def.hpp"

namespace halvex::llm {

using Embedding = std::vector<float>;

inline constexpr std::uint64_t kDefaultEmbeddingTimeoutMs = 30000;
inline constexpr std::uint64_t kDefaultEmbeddingAttempts = 2;
inline constexpr std::size_t kMaxEmbeddingAnswerBytes = 10 * 1024 * 1024;
// Used only for models named "openai/..." that have no `url`.
inline constexpr std::string_view kDefaultEmbeddingEndpoint =
    "https://api.openai.com/v1/embeddings";

// The model name sent: what follows the first "/", or the whole name without one.
std::string_view sent_model_name(std::string_view model_name);

// The endpoint of `model`: its `url` unchanged when set, else the default endpoint for names
// beginning with "openai/", else the needs-a-`url` error.
Result<std::string> embedding_endpoint(const schema::EmbedModelConfig& model);

// Reads a status-200 answer body holding `expected` vectors: `data[i].embedding` is the
// vector of text i. Numbers become the nearest 32-bit float, other elements 0.0.
Result<std::vector<Embedding>> read_embedding_answer(std::string_view body, std::size_t expected);

// One embeddings call for `texts` (non-empty; an empty list returns no vectors without a
// request). timeout_ms bounds each attempt as a whole (default 30000; 0 is taken as 1 ms);
// attempts defaults to 2, 0 counts as 1, and no pause separates them. Returns one vector per
// text in order, or the error (kind BadRequest) whose message callers wrap. Blocks: run it on
// the provider pool. The model's api_key is sent only in the Authorization header and never
// appears in a message.
Result<std::vector<Embedding>> request_embeddings(const schema::EmbedModelConfig& model,
                                                  const std::vector<std::string>& texts,
                                                  std::optional<std::uint64_t> timeout_ms,
                                                  std::optional<std::uint64_t> attempts);

}  // namespace halvex::llm
