// Conversation ids bound to the rights of a key, and the right to read presets and curation
// sets.
#include "auth/conversation_owner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/collection_access.hpp"

namespace halvex::auth {
namespace {

// Checks that a conversation id is tied to the rights of the key it was made for, and who may read
// server-wide presets and curation sets. owned_conversation_id extends a 16-character id to 32
// characters, and conversation_belongs_to later accepts or refuses the result for a given key.
// Keys with equal rights share conversations even when they are different keys. key_rights_text
// shows the rights as text and labels failures.
ResolvedKey plain(std::vector<std::string> actions, std::vector<std::string> collections,
                  std::uint64_t id = 1) {
  PersistedKey k;
  k.id = id;
  k.value = "abcdefgh";
  k.value_prefix = "abcd";
  k.actions = std::move(actions);
  k.collections = std::move(collections);
  return ResolvedKey::plain(std::move(k));
}

// The parent key allows everything, so two scoped keys differ only through the parameters passed
// here.
ResolvedKey scoped(std::optional<std::string> filter_by,
                   std::optional<std::uint32_t> limit_hits = std::nullopt,
                   std::optional<std::uint64_t> expires_at = std::nullopt) {
  ScopedKeyParams params;
  params.filter_by = std::move(filter_by);
  params.limit_hits = limit_hits;
  params.expires_at = expires_at;
  return ResolvedKey::scoped_key(plain({"*"}, {"*"}).key, std::move(params));
}

TEST(ConversationOwner, SameRightsShareConversations) {
  const ResolvedKey boot = ResolvedKey::bootstrap();
  const ResolvedKey everything = plain({"*"}, {"*"}, 7);
  const ResolvedKey reordered_a = plain({"documents:search", "documents:get"}, {"b", "a"});
  // Order, the repeated "documents:get" and the other key id must not matter: rights are compared
  // as sets, and the id is not one of them.
  const ResolvedKey reordered_b =
      plain({"documents:get", "documents:search", "documents:get"}, {"a", "b"}, 9);
  const ResolvedKey tenant_a = scoped("tenant:=A");
  // Differs from tenant_a only in expiry, which must not cut a tenant off from its conversations
  // when a later key is used.
  const ResolvedKey tenant_a_later = scoped("tenant:=A", std::nullopt, 4102444800);
  const ResolvedKey tenant_b = scoped("tenant:=B");
  const ResolvedKey limited = scoped(std::nullopt, 3);
  // [owner, other, same rights]
  const std::vector<std::tuple<const ResolvedKey*, const ResolvedKey*, bool>> cases = {
      {&boot, nullptr, true},
      {&boot, &everything, true},
      {&reordered_a, &reordered_b, true},
      {&tenant_a, &tenant_a_later, true},
      {&tenant_a, &tenant_b, false},
      {&tenant_a, &everything, false},
      {&everything, &limited, false},
      {&boot, &reordered_a, false},
  };
  for (const auto& [owner, other, same] : cases) {
    const std::string id = owned_conversation_id("0123456789abcdef", owner);
    ASSERT_EQ(id.size(), 32u);
    // The given id stays readable as the first half; the other 16 characters carry the binding.
    EXPECT_EQ(id.substr(0, 16), "0123456789abcdef");
    EXPECT_TRUE(conversation_belongs_to(id, owner)) << key_rights_text(owner);
    EXPECT_EQ(conversation_belongs_to(id, other), same)
        << key_rights_text(owner) << " / " << key_rights_text(other);
  }
  // Absent scoped parameters leave no trace in the text, which is how the bootstrap key and an
  // unrestricted plain key come out equal.
  EXPECT_EQ(key_rights_text(&boot), R"({"actions":["*"],"collections":["*"]})");
}

TEST(ConversationOwner, OtherIdsBelongToNobody) {
  const ResolvedKey boot = ResolvedKey::bootstrap();
  const std::string id = owned_conversation_id("0123456789abcdef", &boot);
  std::string changed = id;
  // Index 3 holds '3', so it becomes '0'. The second half is unchanged, and the refusal shows that
  // it depends on the first half as well as on the rights.
  changed[3] = changed[3] == '0' ? '1' : '0';
  // The other ids are one character short, one too long, of the right length but made up, and
  // empty.
  for (const std::string& other :
       {changed, id.substr(0, 31), id + "0", std::string(32, 'f'), std::string()}) {
    EXPECT_FALSE(conversation_belongs_to(other, &boot)) << other;
  }
}

// Presets need "presets:get" or "*" together with access to all collections, so presets_some fails
// on its "books" list alone. Curation sets need the action "*".
TEST(AuthorizeServerRead, PresetsAndCurationSets) {
  const ResolvedKey presets_all = plain({"presets:get"}, {"*"});
  const ResolvedKey presets_some = plain({"presets:get"}, {"books"});
  const ResolvedKey search_all = plain({"documents:search"}, {"*"});
  const ResolvedKey everything = plain({"*"}, {"*"});
  const ResolvedKey boot = ResolvedKey::bootstrap();
  // [key, may read presets, may read curation sets]
  const std::vector<std::tuple<const ResolvedKey*, bool, bool>> cases = {
      {nullptr, true, true},       {&boot, true, true},           {&everything, true, true},
      {&presets_all, true, false}, {&presets_some, false, false}, {&search_all, false, false},
  };
  for (const auto& [key, presets, curation] : cases) {
    // An empty result means allowed, hence the negation.
    EXPECT_EQ(!authorize_server_read(key, "/presets/{id}"), presets);
    EXPECT_EQ(!authorize_server_read(key, "/curation_sets/{name}"), curation);
    if (auto denial = authorize_server_read(key, "/presets/{id}")) {
      EXPECT_EQ(*denial, (AuthDenial{403, "API key is not allowed to access this resource."}));
    }
  }
}

}  // namespace
}  // namespace halvex::auth
