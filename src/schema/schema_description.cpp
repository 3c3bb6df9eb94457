// Collection descriptions: the direct writer and the generic-object writer.
#include "schema/schema_description.hpp"

#include <boost/json/array.hpp>

#include "common/json_write.hpp"

namespace halvex::schema {
namespace {

namespace json = boost::json;

// Counted in characters, not bytes. It is also the threshold in mask_secret: a secret shows its
// start only when it has more characters than this.
constexpr std::size_t kSecretShown = 4;
constexpr std::string_view kRealtime = "realtime";

}  // namespace

// Picks the sequence length from the range of `c`, writes a lead byte with the top bits, then one
// continuation byte for every further six bits. U+00E9 takes the two-byte branch: 0xC0 | 3 gives
// 0xC3 and 0x80 | 0x29 gives 0xA9. It is the inverse of single_char in the schema reader, so a
// character accepted there is written back as the same bytes.
std::string char_to_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates lie inside the three-byte range but are not characters, so they give an empty
    // string. Values above 0x10FFFF match no branch and give the same.
    if (c >= 0xD800 && c <= 0xDFFF) return out;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// Walks the bytes once to count characters and find where the fifth one starts, then keeps what
// lies before it. "abcdef" becomes "abcd***", while "abcd" becomes "***".
std::string mask_secret(std::string_view secret) {
  // Count characters, not bytes, so that a multi-byte character is never cut.
  std::size_t chars = 0;
  // Only moved when a fifth character exists. Without one the function returns before `cut` is
  // used.
  std::size_t cut = secret.size();
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted.
    if ((static_cast<unsigned char>(secret[i]) & 0xC0) == 0x80) continue;
    // Tested before the increment, when `chars` is the number of characters in front of byte `i`.
    // In "éabcd" the fifth character starts at byte 5, because "é" takes two bytes, and the result
    // is "éabc***".
    if (chars == kSecretShown) cut = i;
    ++chars;
  }
  // A secret this short would be shown whole by its first four characters, so none of it appears.
  if (chars <= kSecretShown) return "***";
  return std::string(secret.substr(0, cut)) + "***";
}

// The name comes from the argument, not from schema.name. default_language, persistence_enabled
// and curation_sets have no place in a summary, so a schema cannot be rebuilt in full from its
// description.
CollectionSummary summarize_schema(std::string_view name, const Schema& schema,
                                   std::uint32_t num_documents, std::uint64_t created_at,
                                   const OverlayStats& overlay) {
  CollectionSummary s;
  s.name = std::string(name);
  s.num_documents = num_documents;
  s.fields = schema.fields;
  s.default_sorting_field = schema.default_sorting_field;
  s.enable_nested_fields = schema.enable_nested_fields;
  s.token_separators = schema.token_separators;
  s.symbols_to_index = schema.symbols_to_index;
  s.created_at = created_at;
  // Always 0 from here, yet both writers still emit the member.
  s.num_memory_shards = 0;
  // For a batch collection both optionals stay empty, which makes the writers leave out
  // "index_mode" and "overlay" together.
  if (schema.index_mode == IndexMode::Realtime) {
    s.index_mode = std::string(kRealtime);
    s.overlay = overlay;
  }
  s.metadata = schema.metadata;
  s.synonym_sets = schema.synonym_sets;
  return s;
}

// ---- direct writing ----

namespace {

// Writes one JSON string per character, the form read_char_list takes back. An empty list comes
// out as [], so a caller that wants the member left out must test for that first.
void write_char_list(common::JsonWriter& w, std::string_view key,
                     const std::vector<char32_t>& chars) {
  w.key(key);
  w.begin_array();
  for (char32_t c : chars) w.string(char_to_utf8(c));
  w.end_array();
}

void write_string_list(common::JsonWriter& w, std::string_view key,
                       const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

}  // namespace

// The order of the calls is the order of the output, and it matches field_def_shape in the schema
// reader. The flags up to "stem" are written even when false, the rest only when set. A member
// added here must also go into field_def_to_json, or the two forms of a description will differ.
void write_field_def(common::JsonWriter& w, const FieldDef& f, ApiKeyForm api_key) {
  w.begin_object();
  w.member_string("name", f.name);
  w.member_string("type", f.type.type_str());
  w.member_bool("facet", f.facet);
  w.member_bool("index", f.index);
  w.member_bool("optional", f.optional);
  w.member_bool("sort", f.sort);
  w.member_bool("stem", f.stem);
  if (f.locale) w.member_string("locale", *f.locale);
  if (f.num_dim) w.member_u64("num_dim", *f.num_dim);
  if (f.vec_dist) w.member_string("vec_dist", vec_dist_name(*f.vec_dist));
  if (f.reference) w.member_string("reference", *f.reference);
  if (f.drop) w.member_bool("drop", true);
  if (f.stem_dictionary) w.member_string("stem_dictionary", *f.stem_dictionary);
  if (f.embed) {
    w.key("embed");
    w.begin_object();
    write_string_list(w, "from", f.embed->from);
    w.key("model_config");
    w.begin_object();
    const EmbedModelConfig& m = f.embed->model_config;
    w.member_string("model_name", m.model_name);
    if (m.url) w.member_string("url", *m.url);
    // The masked form cannot be stored and read back: the reader would take the text ending in
    // "***" as the key itself. Output meant for restoring needs ApiKeyForm::Full.
    if (m.api_key) {
      w.member_string("api_key",
                      api_key == ApiKeyForm::Full ? *m.api_key : mask_secret(*m.api_key));
    }
    w.end_object();
    w.end_object();
  }
  w.end_object();
}

// Must keep the same members and omission rules as collection_summary_to_json; only the order of
// keys may differ.
void write_collection_summary(common::JsonWriter& w, const CollectionSummary& s) {
  w.begin_object();
  w.member_string("name", s.name);
  w.member_u64("num_documents", s.num_documents);
  w.key("fields");
  w.begin_array();
  // No key form is passed, so the default applies and api keys come out masked.
  for (const FieldDef& f : s.fields) write_field_def(w, f);
  w.end_array();
  if (s.default_sorting_field) w.member_string("default_sorting_field", *s.default_sorting_field);
  w.member_bool("enable_nested_fields", s.enable_nested_fields);
  // Empty character lists are left out. synonym_sets below differs: a list that is present but
  // empty is written as [].
  if (!s.token_separators.empty()) write_char_list(w, "token_separators", s.token_separators);
  if (!s.symbols_to_index.empty()) write_char_list(w, "symbols_to_index", s.symbols_to_index);
  w.member_u64("created_at", s.created_at);
  w.member_u64("num_memory_shards", s.num_memory_shards);
  if (s.index_mode) w.member_string("index_mode", *s.index_mode);
  if (s.metadata) w.member_value("metadata", *s.metadata);
  if (s.synonym_sets) write_string_list(w, "synonym_sets", *s.synonym_sets);
  if (s.overlay) {
    w.key("overlay");
    w.begin_object();
    w.member_u64("num_documents", s.overlay->num_documents);
    w.member_u64("num_tombstones", s.overlay->num_tombstones);
    w.member_u64("last_compaction_at", s.overlay->last_compaction_at);
    w.end_object();
  }
  w.end_object();
}

std::string collection_summary_json(const CollectionSummary& s) {
  common::JsonWriter w;
  write_collection_summary(w, s);
  return w.take();
}

// ---- generic objects ----

void json_field_u32(json::object& obj, std::string_view name, std::uint32_t v) {
  // Widened so that the object holds the same unsigned 64-bit kind that json_field_u64 stores.
  obj.insert_or_assign(name, static_cast<std::uint64_t>(v));
}

// Like the other member writers, it replaces a member of the same name that `obj` already has, so
// a repeated call leaves one member, not two.
void json_field_u64(json::object& obj, std::string_view name, std::uint64_t v) {
  obj.insert_or_assign(name, v);
}

void json_field_bool(json::object& obj, std::string_view name, bool v) {
  obj.insert_or_assign(name, v);
}

// The callers in this file test the optional first, so that an absent member is omitted; the null
// branch serves callers that want the key present regardless.
void json_field_opt_string(json::object& obj, std::string_view name,
                           const std::optional<std::string>& v) {
  if (v) {
    obj.insert_or_assign(name, json::string(*v));
  } else {
    obj.insert_or_assign(name, nullptr);
  }
}

void json_field_char_list(json::object& obj, std::string_view name,
                          const std::vector<char32_t>& chars) {
  json::array arr;
  arr.reserve(chars.size());
  for (char32_t c : chars) arr.emplace_back(json::string(char_to_utf8(c)));
  obj.insert_or_assign(name, std::move(arr));
}

// Stores a deep copy, so the object does not depend on `v` afterwards.
void json_field_opt_value(json::object& obj, std::string_view name,
                          const std::optional<json::value>& v) {
  if (v) {
    obj.insert_or_assign(name, *v);
  } else {
    obj.insert_or_assign(name, nullptr);
  }
}

void json_field_string_list(json::object& obj, std::string_view name,
                            const std::vector<std::string>& v) {
  json::array arr;
  arr.reserve(v.size());
  for (const auto& s : v) arr.emplace_back(json::string(s));
  obj.insert_or_assign(name, std::move(arr));
}

void json_field_opt_string_list(json::object& obj, std::string_view name,
                                const std::optional<std::vector<std::string>>& v) {
  if (v) {
    json_field_string_list(obj, name, *v);
  } else {
    obj.insert_or_assign(name, nullptr);
  }
}

// The generic counterpart of write_field_def, with the same omissions. It offers no key form: the
// api_key is masked in every case, so this object is not fit for storing a collection.
json::object field_def_to_json(const FieldDef& f) {
  json::object o;
  o.insert_or_assign("name", json::string(f.name));
  o.insert_or_assign("type", json::string(f.type.type_str()));
  json_field_bool(o, "facet", f.facet);
  json_field_bool(o, "index", f.index);
  json_field_bool(o, "optional", f.optional);
  json_field_bool(o, "sort", f.sort);
  json_field_bool(o, "stem", f.stem);
  if (f.locale) json_field_opt_string(o, "locale", f.locale);
  if (f.num_dim) json_field_u64(o, "num_dim", *f.num_dim);
  if (f.vec_dist) o.insert_or_assign("vec_dist", json::string(vec_dist_name(*f.vec_dist)));
  if (f.reference) json_field_opt_string(o, "reference", f.reference);
  if (f.drop) json_field_bool(o, "drop", true);
  if (f.stem_dictionary) json_field_opt_string(o, "stem_dictionary", f.stem_dictionary);
  // Built from the inside out: `model` is moved into `embed`, and `embed` into `o`. Each object
  // must be complete before its move, as anything added later would not reach the result.
  if (f.embed) {
    json::object embed;
    json_field_string_list(embed, "from", f.embed->from);
    json::object model;
    const EmbedModelConfig& m = f.embed->model_config;
    model.insert_or_assign("model_name", json::string(m.model_name));
    if (m.url) json_field_opt_string(model, "url", m.url);
    if (m.api_key) model.insert_or_assign("api_key", json::string(mask_secret(*m.api_key)));
    embed.insert_or_assign("model_config", std::move(model));
    o.insert_or_assign("embed", std::move(embed));
  }
  return o;
}

// Puts the whole list under "fields" in the order of the vector, which is the declaration order of
// the schema.
void FieldDef::to_json(json::object& obj, const std::vector<FieldDef>& fields) {
  json::array arr;
  arr.reserve(fields.size());
  for (const FieldDef& f : fields) arr.emplace_back(field_def_to_json(f));
  obj.insert_or_assign("fields", std::move(arr));
}

void overlay_stats_to_json(json::object& obj, const OverlayStats& stats) {
  json::object o;
  json_field_u64(o, "num_documents", stats.num_documents);
  json_field_u64(o, "num_tombstones", stats.num_tombstones);
  json_field_u64(o, "last_compaction_at", stats.last_compaction_at);
  obj.insert_or_assign("overlay", std::move(o));
}

// Members with an optional value are tested here before their writer is called, which turns "null
// when absent" into "omitted when absent". The tests on the two character lists also keep the
// precondition of json_field_char_list.
json::object collection_summary_to_json(const CollectionSummary& s) {
  json::object o;
  o.insert_or_assign("name", json::string(s.name));
  json_field_u32(o, "num_documents", s.num_documents);
  FieldDef::to_json(o, s.fields);
  if (s.default_sorting_field)
    json_field_opt_string(o, "default_sorting_field", s.default_sorting_field);
  json_field_bool(o, "enable_nested_fields", s.enable_nested_fields);
  if (!s.token_separators.empty()) json_field_char_list(o, "token_separators", s.token_separators);
  if (!s.symbols_to_index.empty()) json_field_char_list(o, "symbols_to_index", s.symbols_to_index);
  json_field_u64(o, "created_at", s.created_at);
  json_field_u32(o, "num_memory_shards", s.num_memory_shards);
  if (s.index_mode) json_field_opt_string(o, "index_mode", s.index_mode);
  if (s.metadata) json_field_opt_value(o, "metadata", s.metadata);
  if (s.synonym_sets) json_field_opt_string_list(o, "synonym_sets", s.synonym_sets);
  if (s.overlay) overlay_stats_to_json(o, *s.overlay);
  return o;
}

}  // namespace halvex::schema
