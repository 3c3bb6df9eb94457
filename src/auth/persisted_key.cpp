// Reading and writing stored-key records.
#include "auth/persisted_key.hpp"

#include "common/json_write.hpp"

namespace halvex::auth {

namespace {

// Turns stored keys and creation requests into JSON and back. For reading, a shape lists the
// member names and the record reader calls back with a position in that list, which a switch maps
// to a field, so shape and switch must change together. For writing, each function emits its
// members by hand in the order it needs. The file text and the creation answer carry the full
// value; the list and single views leave it out and pass the stored prefix through secret_prefix.
const common::RecordShape& persisted_key_shape() {
  static const common::RecordShape shape("PersistedKey", {{"id", true, true},
                                                          {"value", true, true},
                                                          {"value_prefix", true, true},
                                                          {"description", true, true},
                                                          {"actions", true, true},
                                                          {"collections", true, true},
                                                          {"expires_at", false, true},
                                                          {"autodelete", true, true}});
  return shape;
}

// Positions differ from those of persisted_key_shape: "description" is 0 here and 3 there, so the
// two switches cannot share case numbers.
const common::RecordShape& create_key_shape() {
  static const common::RecordShape shape("CreateKeyRequest", {{"description", true, true},
                                                              {"actions", true, true},
                                                              {"collections", true, true},
                                                              {"expires_at"},
                                                              {"autodelete"}});
  return shape;
}

// An empty list still writes its member, as in "actions":[], so readers find all lists present.
void write_strings(common::JsonWriter& w, std::string_view key,
                   const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

Status read_persisted_key(common::JsonCursor& c, PersistedKey& out) {
  return c.read_record(persisted_key_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_u64(out.id);
      case 1:
        return m.read_string(out.value);
      case 2:
        return m.read_string(out.value_prefix);
      case 3:
        return m.read_string(out.description);
      case 4:
        return m.read_string_list(out.actions);
      case 5:
        return m.read_string_list(out.collections);
      case 6:
        return m.read_opt_u64(out.expires_at);
      // Position 7, "autodelete". A ninth member added to the shape would also land here until it
      // gets its own case.
      default:
        return m.read_bool(out.autodelete);
    }
  });
}

Result<CreateKeyRequest> read_create_key_request(std::string_view body) {
  CreateKeyRequest out;
  auto st = common::read_json_text(body, common::kRequestText, [&](common::JsonCursor& c) {
    return c.read_record(create_key_shape(), [&](common::JsonCursor& m, std::size_t i) -> Status {
      switch (i) {
        case 0:
          return m.read_string(out.description);
        case 1:
          return m.read_string_list(out.actions);
        case 2:
          return m.read_string_list(out.collections);
        case 3:
          return m.read_opt_u64(out.expires_at);
        default: {
          // The field is a plain bool but the request may leave it unset, so it is read into an
          // optional and an empty one becomes false. The read's own status is still returned.
          std::optional<bool> b;
          auto r = m.read_opt_bool(b);
          out.autodelete = b.value_or(false);
          return r;
        }
      }
    });
  });
  // On failure the partly filled request is dropped and just the error goes back.
  if (!st) return fail(st.error());
  return out;
}

std::string keys_file_text(std::span<const PersistedKey> keys) {
  // The size argument grows with the list: three keys give 256 * 4 = 1024, and an empty list still
  // gives 256.
  common::JsonWriter w(common::JsonStyle::Pretty, 256 * (keys.size() + 1));
  w.begin_array();
  for (const PersistedKey& k : keys) {
    w.begin_object();
    w.member_u64("id", k.id);
    w.member_string("value", k.value);
    w.member_string("value_prefix", k.value_prefix);
    w.member_string("description", k.description);
    write_strings(w, "actions", k.actions);
    write_strings(w, "collections", k.collections);
    if (k.expires_at) {
      w.member_u64("expires_at", *k.expires_at);
    } else {
      // Unlike the answers below, the file writes an unset expiry as null, so each element has all
      // eight members.
      w.member_null("expires_at");
    }
    w.member_bool("autodelete", k.autodelete);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// The order comes from the calls themselves, so a new member must be placed by hand where its name
// sorts.
std::string created_key_json(const PersistedKey& k) {
  common::JsonWriter w;
  w.begin_object();
  write_strings(w, "actions", k.actions);
  w.member_bool("autodelete", k.autodelete);
  write_strings(w, "collections", k.collections);
  w.member_string("description", k.description);
  if (k.expires_at) w.member_u64("expires_at", *k.expires_at);
  w.member_u64("id", k.id);
  w.member_string("value", k.value);
  w.member_string("value_prefix", k.value_prefix);
  w.end_object();
  return w.take();
}

// Appends one object to the caller's writer, which lets key_list_json put many of them in one
// array.
void write_key_view_sorted(common::JsonWriter& w, const PersistedKey& k) {
  w.begin_object();
  write_strings(w, "actions", k.actions);
  write_strings(w, "collections", k.collections);
  w.member_string("description", k.description);
  if (k.expires_at) w.member_u64("expires_at", *k.expires_at);
  w.member_u64("id", k.id);
  // Reading a record does not check the length of its stored prefix, so it is cut again here
  // before it is shown.
  w.member_string("value_prefix", secret_prefix(k.value_prefix));
  w.end_object();
}

std::string key_list_json(std::span<const PersistedKey> keys) {
  common::JsonWriter w(common::JsonStyle::Compact, 128 * (keys.size() + 1));
  w.begin_object();
  w.key("keys");
  w.begin_array();
  for (const PersistedKey& k : keys) write_key_view_sorted(w, k);
  w.end_array();
  w.end_object();
  return w.take();
}

// Has the same members as write_key_view_sorted in another order; a member added to one view
// belongs in the other too.
std::string key_view_json(const PersistedKey& k) {
  common::JsonWriter w;
  w.begin_object();
  w.member_u64("id", k.id);
  w.member_string("value_prefix", secret_prefix(k.value_prefix));
  w.member_string("description", k.description);
  write_strings(w, "actions", k.actions);
  write_strings(w, "collections", k.collections);
  if (k.expires_at) w.member_u64("expires_at", *k.expires_at);
  w.end_object();
  return w.take();
}

// Counts UTF-8 characters, not bytes. For "aé€xyz", end moves 1, 3, 6, 7, so the result is the
// seven bytes of "aé€x". A shorter secret comes back whole, and an empty one as empty text.
std::string secret_prefix(std::string_view secret) {
  std::size_t end = 0;
  for (int chars = 0; end < secret.size() && chars < 4; ++chars) {
    ++end;  // past the lead byte, then past its continuation bytes
    while (end < secret.size() && (static_cast<unsigned char>(secret[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(secret.substr(0, end));
}

}  // namespace halvex::auth
