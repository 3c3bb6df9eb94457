// The language-model records: natural-language-search models and conversation models, their
// JSON readers, their single-object and list forms, and the masking of their keys.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_write.hpp"
#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::llm {

struct NlSearchModel {
  std::string id;
  std::string model_name;
  std::optional<std::string> api_key{};
  std::optional<std::string> api_url{};
  std::optional<std::string> system_prompt{};
  std::optional<double> temperature{};
  std::optional<std::uint64_t> max_bytes{};
  // Every other key of the object, with its value, in key byte order.
  std::map<std::string, boost::json::value> extra_properties{};
};

struct ConversationModel {
  std::string id;
  std::string model_name;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> history_collection{};
  std::optional<std::string> api_key{};
  std::optional<std::string> system_prompt{};
  std::optional<std::int64_t> ttl{};
  std::optional<std::string> account_id{};
  std::optional<std::string> vllm_url{};
};

// Conversations live this long in memory when the model gives no ttl.
inline constexpr std::uint64_t kDefaultConversationTtl = 86400;
// The model's ttl in seconds (a negative one counts as 0).
std::uint64_t conversation_ttl(const ConversationModel& model);

// Readers for request bodies and file elements: an object (or, for ConversationModel, the
// nine-element array form); unknown keys go to extra_properties (NL) or are skipped.
Status read_nl_search_model(common::JsonCursor& c, NlSearchModel& out);
Status read_conversation_model(common::JsonCursor& c, ConversationModel& out);

// How keys leave the server: at most the first 4 characters, then "***".
std::string mask_api_key(std::string_view key);

enum class KeyForm : std::uint8_t { Masked, Full };

// Single-object form: named members in declaration order (absent ones left out), then the
// extra properties in key order. Full keys only for the model files.
void write_nl_search_model(common::JsonWriter& w, const NlSearchModel& m, KeyForm keys);
void write_conversation_model(common::JsonWriter& w, const ConversationModel& m, KeyForm keys);
// List form: every key, named and extra, in byte order; keys masked.
void write_nl_search_model_sorted(common::JsonWriter& w, const NlSearchModel& m);
void write_conversation_model_sorted(common::JsonWriter& w, const ConversationModel& m);

}  // namespace halvex::llm
