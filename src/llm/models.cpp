// Model records: readers and writers.
#include "llm/models.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <functional>

namespace halvex::llm {
namespace {

// Reads the two kinds of model record from JSON and writes them back in two layouts.
// Natural-language-search models are read by hand, because unknown keys must be kept as extra
// properties; conversation models go through a shared record shape whose entry positions select
// the member to fill. The single-object writers use a fixed member order and let the caller choose
// masked or full keys, while the sorted writers order members by key and always mask. Absent
// optional members are left out in both layouts, so a written record reads back with the same
// members absent.
enum NlMember : std::size_t {
  kId,
  kModelName,
  kApiKey,
  kApiUrl,
  kSystemPrompt,
  kTemperature,
  kMaxBytes
};
// Entry order must match NlMember, since the reader uses the index found here as the enum value. A
// new name also means raising the 7 in the `seen` array and in the lookup loop.
constexpr std::string_view kNlNames[] = {
    "id", "model_name", "api_key", "api_url", "system_prompt", "temperature", "max_bytes"};

// The position of an entry is the index that read_conversation_model switches on, so inserting or
// reordering entries renumbers its cases. The shape is built once, on the first call, and shared
// afterwards.
const common::RecordShape& conversation_shape() {
  static const common::RecordShape shape("ConversationModel", {{"id", false, true},
                                                               {"model_name", true, true},
                                                               {"max_bytes", true, true},
                                                               {"history_collection", false, true},
                                                               {"api_key", false, true},
                                                               {"system_prompt", false, true},
                                                               {"ttl", false, true},
                                                               {"account_id", false, true},
                                                               {"vllm_url", false, true}});
  return shape;
}

// An absent key stays absent in either form, so a masked record does not suggest a key where there
// is none.
std::optional<std::string> shown_key(const std::optional<std::string>& key, KeyForm form) {
  if (!key || form == KeyForm::Full) return key;
  return mask_api_key(*key);
}

}  // namespace

std::uint64_t conversation_ttl(const ConversationModel& model) {
  if (!model.ttl) return kDefaultConversationTtl;
  // The sign is tested before the cast, because -1 converted to unsigned would become the largest
  // 64-bit value instead of 0.
  return *model.ttl < 0 ? 0 : static_cast<std::uint64_t>(*model.ttl);
}

std::string mask_api_key(std::string_view key) {
  // A key of four bytes or fewer shows none of itself, as its prefix would be the whole key:
  // "abcd" gives "***", "abcde" gives "abcd***".
  return std::string(key.substr(0, key.size() > 4 ? 4 : 0)) + "***";
}

// Fills `out` as members arrive, so after an error it may be partly filled. Members that do not
// appear leave their field untouched, and model_name is the one whose absence is an error.
Status read_nl_search_model(common::JsonCursor& c, NlSearchModel& out) {
  if (c.peek_kind() != common::JsonKind::Object) {
    return fail(c.invalid_type("struct NlSearchModel"));
  }
  bool seen[7] = {};
  // Taken while the cursor still stands on the object, because the missing-field error below is
  // raised after the members have been read and needs this position.
  const std::size_t close_event = c.peek().end;
  auto st = c.read_map(
      [&](common::JsonCursor& m, std::string_view key) -> Status {
        std::size_t i = 0;
        while (i < 7 && kNlNames[i] != key) ++i;
        if (i == 7) {
          boost::json::value v;
          if (auto r = m.read_json_value(v); !r) return r;
          // Assignment means that a repeated unknown key keeps its last value, whereas a repeated
          // named key is an error.
          out.extra_properties[std::string(key)] = std::move(v);
          return {};
        }
        if (seen[i]) return fail(m.error(fmt::format("duplicate field `{}`", key)));
        // Marked before the value is read, so a null counts as an appearance too: a second `id`
        // after `"id": null` is still a duplicate.
        seen[i] = true;
        switch (i) {
          case kId:
            // A null id is accepted and leaves out.id as it was, just like an absent one.
            if (m.take_null()) return {};
            return m.read_string(out.id);
          case kModelName:
            return m.read_string(out.model_name);
          case kApiKey:
            return m.read_opt_string(out.api_key);
          case kApiUrl:
            return m.read_opt_string(out.api_url);
          case kSystemPrompt:
            return m.read_opt_string(out.system_prompt);
          case kTemperature:
            return m.read_opt_f64(out.temperature);
          default:
            return m.read_opt_u64(out.max_bytes);
        }
      },
      "struct NlSearchModel");
  if (!st) return st;
  if (!seen[kModelName]) return fail(c.error_at(close_event, "missing field `model_name`"));
  return {};
}

// The case numbers are positions in conversation_shape(); the default case is the last entry,
// vllm_url.
Status read_conversation_model(common::JsonCursor& c, ConversationModel& out) {
  return c.read_record(conversation_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        if (m.take_null()) return {};
        return m.read_string(out.id);
      case 1:
        return m.read_string(out.model_name);
      case 2:
        return m.read_u64(out.max_bytes);
      case 3:
        return m.read_opt_string(out.history_collection);
      case 4:
        return m.read_opt_string(out.api_key);
      case 5:
        return m.read_opt_string(out.system_prompt);
      case 6:
        return m.read_opt_i64(out.ttl);
      case 7:
        return m.read_opt_string(out.account_id);
      default:
        return m.read_opt_string(out.vllm_url);
    }
  });
}

void write_nl_search_model(common::JsonWriter& w, const NlSearchModel& m, KeyForm keys) {
  w.begin_object();
  w.member_string("id", m.id);
  w.member_string("model_name", m.model_name);
  if (auto key = shown_key(m.api_key, keys)) w.member_string("api_key", *key);
  if (m.api_url) w.member_string("api_url", *m.api_url);
  if (m.system_prompt) w.member_string("system_prompt", *m.system_prompt);
  if (m.temperature) w.member_f64("temperature", *m.temperature);
  if (m.max_bytes) w.member_u64("max_bytes", *m.max_bytes);
  // Extras follow the named members without a clash, since the reader sends a key that matches a
  // named member to its own field.
  for (const auto& [k, v] : m.extra_properties) w.member_value(k, v);
  w.end_object();
}

void write_conversation_model(common::JsonWriter& w, const ConversationModel& m, KeyForm keys) {
  w.begin_object();
  w.member_string("id", m.id);
  w.member_string("model_name", m.model_name);
  w.member_u64("max_bytes", m.max_bytes);
  if (m.history_collection) w.member_string("history_collection", *m.history_collection);
  if (auto key = shown_key(m.api_key, keys)) w.member_string("api_key", *key);
  if (m.system_prompt) w.member_string("system_prompt", *m.system_prompt);
  if (m.ttl) w.member_i64("ttl", *m.ttl);
  if (m.account_id) w.member_string("account_id", *m.account_id);
  if (m.vllm_url) w.member_string("vllm_url", *m.vllm_url);
  w.end_object();
}

void write_nl_search_model_sorted(common::JsonWriter& w, const NlSearchModel& m) {
  // The named members and the extras merged by key; a named member wins over nothing, as the
  // reader never lets an extra key take a named one's place.
  std::map<std::string_view, std::function<void()>> members;
  // Must outlive the `members` callbacks, which hold it by reference and run only in the loop
  // below.
  std::string masked = m.api_key ? mask_api_key(*m.api_key) : std::string();
  // Each entry pairs a key with a callback that writes its value later, once the map has settled
  // the order. With extras "a_note" and "zone", the output runs a_note, id, model_name, zone.
  members.emplace("id", [&] { w.string(m.id); });
  members.emplace("model_name", [&] { w.string(m.model_name); });
  if (m.api_key) members.emplace("api_key", [&] { w.string(masked); });
  if (m.api_url) members.emplace("api_url", [&] { w.string(*m.api_url); });
  if (m.system_prompt) members.emplace("system_prompt", [&] { w.string(*m.system_prompt); });
  if (m.temperature) members.emplace("temperature", [&] { w.f64(*m.temperature); });
  if (m.max_bytes) members.emplace("max_bytes", [&] { w.u64(*m.max_bytes); });
  for (const auto& [k, v] : m.extra_properties) {
    // emplace keeps an entry that is already there, so adding the extras last lets a named member
    // win. The capture refers to the value inside m.extra_properties, which stays valid after this
    // iteration.
    members.emplace(k, [&w, &v = v] { w.value(v); });
  }
  w.begin_object();
  for (const auto& [k, write] : members) {
    w.key(k);
    write();
  }
  w.end_object();
}

// The order of the statements is the byte order of the keys and nothing sorts them at run time, so
// a new member must be placed by hand: max_bytes comes before model_name because 'a' sorts before
// 'o'.
void write_conversation_model_sorted(common::JsonWriter& w, const ConversationModel& m) {
  w.begin_object();
  if (m.account_id) w.member_string("account_id", *m.account_id);
  if (m.api_key) w.member_string("api_key", mask_api_key(*m.api_key));
  if (m.history_collection) w.member_string("history_collection", *m.history_collection);
  w.member_string("id", m.id);
  w.member_u64("max_bytes", m.max_bytes);
  w.member_string("model_name", m.model_name);
  if (m.system_prompt) w.member_string("system_prompt", *m.system_prompt);
  if (m.ttl) w.member_i64("ttl", *m.ttl);
  if (m.vllm_url) w.member_string("vllm_url", *m.vllm_url);
  w.end_object();
}

}  // namespace halvex::llm
