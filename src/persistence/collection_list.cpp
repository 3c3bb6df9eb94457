// collections.json writer and reader.
#include "persistence/collection_list.hpp"

#include "common/json_write.hpp"
#include "schema/language.hpp"
#include "schema/schema_description.hpp"

namespace halvex::persistence {
namespace {

// Each code point becomes its own one-character UTF-8 string, so the array has as many elements as
// `cs` has characters.
void write_char_list(common::JsonWriter& w, std::string_view key, const std::vector<char32_t>& cs) {
  w.key(key);
  w.begin_array();
  for (char32_t c : cs) w.string(schema::char_to_utf8(c));
  w.end_array();
}

void write_string_list(common::JsonWriter& w, std::string_view key,
                       const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

// Some members are written only when they differ from a default: the character lists when not
// empty, the language when not English, `life` when not 0. A reader has to take an absent member
// as that same default, or a save and a load would not give back the same collection.
void write_entry(common::JsonWriter& w, const schema::PersistedCollection& e) {
  const schema::Schema& s = e.schema;
  w.begin_object();
  w.member_string("name", s.name);
  w.key("fields");
  w.begin_array();
  // The list file restores the collections: the embedding key is kept in full.
  for (const auto& f : s.fields) schema::write_field_def(w, f, schema::ApiKeyForm::Full);
  w.end_array();
  if (s.default_sorting_field) w.member_string("default_sorting_field", *s.default_sorting_field);
  w.member_bool("enable_nested_fields", s.enable_nested_fields);
  if (!s.symbols_to_index.empty()) write_char_list(w, "symbols_to_index", s.symbols_to_index);
  if (!s.token_separators.empty()) write_char_list(w, "token_separators", s.token_separators);
  if (s.default_language != schema::Language::English) {
    w.member_string("default_language", schema::language_code_string(s.default_language));
  }
  w.member_bool("persistence_enabled", s.persistence_enabled);
  w.member_string("index_mode", schema::index_mode_name(s.index_mode));
  if (s.metadata) w.member_value("metadata", *s.metadata);
  // The test is whether the list is present, not whether it has entries: a present but empty list
  // is written as `[]` and so stays distinct from an absent one.
  if (s.synonym_sets) write_string_list(w, "synonym_sets", *s.synonym_sets);
  if (s.curation_sets) write_string_list(w, "curation_sets", *s.curation_sets);
  w.member_u64("created_at", e.created_at);
  if (e.life != 0) w.member_u64("life", e.life);
  w.end_object();
}

}  // namespace

std::string collection_list_text(const std::vector<schema::PersistedCollection>& entries) {
  // The size passed is 256 per entry plus one share more: an empty list passes 256, three entries
  // pass 1024.
  common::JsonWriter w(common::JsonStyle::Pretty, 256 * (entries.size() + 1));
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
  return w.take();
}

Status save_collection_list(const std::filesystem::path& data_dir,
                            const std::vector<schema::PersistedCollection>& entries) {
  return save_registry_file(data_dir, kCollectionListFile, collection_list_text(entries));
}

Result<std::vector<schema::PersistedCollection>> load_collection_list(
    const std::filesystem::path& data_dir) {
  // Entries gather in `staged` and reach `out` only through the last callback, so the entries read
  // before a refused one are never handed out.
  std::vector<schema::PersistedCollection> staged;
  std::vector<schema::PersistedCollection> out;
  auto loaded = load_registry_file(
      data_dir, kCollectionListFile,
      [&](common::JsonCursor& c) -> Status {
        schema::PersistedCollection entry;
        if (auto ok = schema::read_persisted_collection(c, entry); !ok) return ok;
        staged.push_back(std::move(entry));
        return {};
      },
      [&] { out = std::move(staged); });
  if (!loaded) return std::unexpected(loaded.error());
  return out;
}

Result<std::vector<std::string>> collection_list_names(std::string_view text) {
  std::vector<std::string> names;
  auto read = read_registry_text(text, [&](common::JsonCursor& c) {
    return c.read_array([&](common::JsonCursor& e, std::size_t) -> Status {
      // The whole entry is parsed although only its name is kept, so an entry that the loader
      // would refuse is refused here too.
      schema::PersistedCollection entry;
      if (auto r = schema::read_persisted_collection(e, entry); !r) return r;
      names.push_back(std::move(entry.schema.name));
      return {};
    });
  });
  // Names gathered before a refused entry are dropped with the error.
  if (!read) return fail(read.error());
  return names;
}

}  // namespace halvex::persistence
