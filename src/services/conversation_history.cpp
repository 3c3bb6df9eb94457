// The history collection: writing turns and loading conversations.
#include "services/conversation_history.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "collection/alias_registry.hpp"
#include "collection/collection.hpp"
#include "collection/collection_registry.hpp"
#include "collection/live_selection.hpp"
#include "common/log.hpp"
#include "llm/llm_state.hpp"
#include "llm/random_id.hpp"
#include "services/collections_state.hpp"

namespace halvex::services {
namespace {

// The events keep the target they had when this lived among the routes.
constexpr const char* kTarget = "halvex::server::routes";

// The configured name may be an alias: it is resolved first when there is an alias registry,
// otherwise looked up as it stands. The result may be null, so both callers test it before use.
std::shared_ptr<collection::Collection> history_collection(CollectionsState& state,
                                                           const std::string& name) {
  const std::string resolved =
      state.aliases ? collection::resolve_alias(*state.aliases, name) : name;
  return state.registry->get(resolved);
}

// The sort key of a history document: its integer timestamp, anything else 0.
std::int64_t timestamp_of(const boost::json::object& doc) {
  const boost::json::value* t = doc.if_contains("timestamp");
  if (!t) return 0;
  if (t->is_int64()) return t->get_int64();
  // An unsigned value is taken only if it fits the signed key: 9223372036854775807 is kept, while
  // 9223372036854775808 falls through to 0 instead of being cast out of range.
  if (t->is_uint64() && t->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(t->get_uint64());
  }
  return 0;
}

}  // namespace

// Writes one exchange as two documents, question then answer, in a single add. Without a
// configured or existing collection nothing is written, and the caller gets no error: a missing
// collection is only logged.
void append_conversation_history(CollectionsState& state, const llm::ConversationModel& model,
                                 std::string_view conversation_id, std::string_view question,
                                 std::string_view answer, std::uint64_t now) {
  if (!model.history_collection) return;
  auto collection = history_collection(state, *model.history_collection);
  if (!collection) {
    log::warn(kTarget, "conversation history collection missing; history kept in memory only",
              {{"model", model.id}, {"history_collection", *model.history_collection}});
    return;
  }
  const auto schema = collection->schema();
  std::vector<schema::TypedDocument> docs;
  // Both documents of the pair carry the same timestamp, so the key cannot tell question from
  // answer when they are loaded; the question is therefore added first.
  for (const auto& [role, text] : {std::pair{"user", question}, std::pair{"assistant", answer}}) {
    boost::json::object doc;
    doc["id"] = llm::random_id();
    doc["conversation_id"] = conversation_id;
    doc["model_id"] = model.id;
    doc["role"] = role;
    doc["message"] = text;
    // Clamped before the cast: a `now` above the signed maximum is stored as that maximum, not as
    // a negative number that would sort before every other turn.
    doc["timestamp"] = static_cast<std::int64_t>(
        std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
    // Each message is checked on its own, so a rejected question does not keep the answer from
    // being stored.
    auto typed = schema::TypedDocument::from_json(boost::json::value(std::move(doc)), *schema, 0);
    if (!typed) {
      log::warn(kTarget, "history collection schema rejected conversation message",
                {{"model", model.id}, {"error", typed.error().message}});
      continue;
    }
    docs.push_back(std::move(*typed));
  }
  if (docs.empty()) return;
  // The mutex is picked by name, so the lock uses the collection's own name; the configured one
  // may be an alias and would select a different mutex.
  std::lock_guard lock(state.write_lock(collection->name()));
  (void)collection->add_documents(std::move(docs));
}

// Memory is asked first and the collection only when it holds nothing; what the collection yields
// is put back into memory for the next call.
std::vector<llm::ChatMessage> load_conversation_history(CollectionsState& state,
                                                        const llm::ConversationModel& model,
                                                        std::string_view conversation_id,
                                                        std::uint64_t now) {
  if (state.llm) {
    auto held = state.llm->conversations.history(conversation_id, now);
    if (!held.empty()) return held;
  }
  if (!model.history_collection) return {};
  auto collection = history_collection(state, *model.history_collection);
  if (!collection) return {};
  // The refs are selected from this snapshot and must be read back through the same bundle and
  // overlay.
  const auto snap = collection->snapshot();
  const auto schema = collection->schema();
  struct Found {
    std::int64_t key;
    llm::ChatMessage message;
  };
  std::vector<Found> found;
  // The conversation's documents only, found by their `conversation_id`; a schema without the
  // field reads every live document.
  const auto field = schema->field_id("conversation_id");
  const std::vector<collection::LiveRef> refs =
      field ? collection::select_live_string_equal(*snap.bundle, *snap.overlay, *field,
                                                   conversation_id)
            : collection::select_live(*snap.bundle, *snap.overlay, nullptr);
  for (const collection::LiveRef ref : refs) {
    auto doc = collection::read_live(*snap.bundle, *snap.overlay, ref);
    if (!doc) continue;
    boost::json::value v = doc->to_json(*schema);
    const boost::json::object* o = v.if_object();
    if (!o) continue;
    const auto* cid = o->if_contains("conversation_id");
    const auto* role = o->if_contains("role");
    const auto* message = o->if_contains("message");
    // Still needed after the selection: without the schema field the refs cover every live
    // document, other conversations included.
    if (!cid || !cid->is_string() || cid->get_string() != conversation_id) continue;
    if (!role || !role->is_string() || !message || !message->is_string()) continue;
    found.push_back(
        {timestamp_of(*o), {std::string(role->get_string()), std::string(message->get_string())}});
  }
  // Stable, because the two messages of a turn tie: with keys 100 and 100 neither is less, so they
  // keep the order they were read in. Documents without a usable timestamp have key 0 and come
  // before positive ones.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.key < b.key; });
  std::vector<llm::ChatMessage> messages;
  messages.reserve(found.size());
  for (auto& f : found) messages.push_back(std::move(f.message));
  // An empty result is not stored, so a later call looks in the collection again.
  if (!messages.empty() && state.llm) {
    state.llm->conversations.put(conversation_id, messages, llm::conversation_ttl(model), now);
  }
  return messages;
}

}  // namespace halvex::services
