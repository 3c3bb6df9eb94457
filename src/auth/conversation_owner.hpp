// Conversation ids bound to the rights of the key that started the conversation: a key with
// other rights cannot continue it, even when it knows the id.
#pragma once

#include <string>
#include <string_view>

#include "auth/auth_middleware.hpp"

namespace halvex::auth {

// The rights of `key` as one canonical text: actions and collections (sorted, distinct) and,
// for a scoped key, its filter, field lists and hit limit. Keys with the same rights give the
// same text; the bootstrap key and no key give the text of every action on every collection.
std::string key_rights_text(const ResolvedKey* key);

// The conversation id for `key` from 16 random lower-case hexadecimal digits: those digits,
// then 16 of a SHA-256 over them and key_rights_text (32 digits in all).
std::string owned_conversation_id(std::string_view random_digits, const ResolvedKey* key);

// True when `id` is a conversation id made by owned_conversation_id for a key with `key`'s
// rights.
bool conversation_belongs_to(std::string_view id, const ResolvedKey* key);

}  // namespace halvex::auth
