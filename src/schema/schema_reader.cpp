// Schema, FieldDef, EmbedConfig and collection records read by the strict record rules.
#include "schema/schema_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

namespace halvex::schema {
namespace {

using common::JsonCursor;
using common::JsonKind;
using common::RecordShape;

// Member positions, in declaration order.
enum SchemaMember : std::size_t {
  // These values are the positions that read_schema_member switches on, so their order must be
  // that of the list in schema_shape. A member inserted in one place only would send every later
  // value to the wrong field.
  kName,
  kFields,
  kDefaultSortingField,
  kEnableNestedFields,
  kSymbolsToIndex,
  kTokenSeparators,
  kDefaultLanguage,
  kPersistenceEnabled,
  kIndexMode,
  kMetadata,
  kSynonymSets,
  kCurationSets,
  // The number of members, not a position. It sizes the `seen` array in
  // deserialize_schema_content.
  kSchemaMembers,
};

// Built once, on the first call, and shared from then on. read_schema reads whole records by it,
// and read_persisted_collection uses it to look up single keys. The required members "name" and
// "fields" are listed a second time in deserialize_schema_content, and the two must agree.
const RecordShape& schema_shape() {
  static const RecordShape shape(
      "Schema", {
                    {"name", true, true},
                    {"fields", true, true},
                    {"default_sorting_field"},
                    {"enable_nested_fields"},
                    {"symbols_to_index"},
                    {"token_separators"},
                    {"default_language"},
                    {"persistence_enabled"},
                    {"index_mode"},
                    {"metadata"},
                    {"synonym_sets"},
                    // The array form requires the last position (a fixed quirk of the format).
                    {"curation_sets", false, true},
                });
  return shape;
}

// The positions in this list are the case numbers in read_field_member: "name" is 0, "num_dim" is
// 8 and "embed" is 13.
const RecordShape& field_def_shape() {
  static const RecordShape shape("FieldDef", {
                                                 {"name", true, true},
                                                 {"type", true, true},
                                                 {"facet"},
                                                 {"index"},
                                                 {"optional"},
                                                 {"sort"},
                                                 {"stem"},
                                                 {"locale"},
                                                 {"num_dim"},
                                                 {"vec_dist"},
                                                 {"reference"},
                                                 {"drop"},
                                                 {"stem_dictionary"},
                                                 {"embed"},
                                             });
  return shape;
}

// Position 0 is "from"; read_embed treats the other one as "model_config".
const RecordShape& embed_shape() {
  static const RecordShape shape("EmbedConfig",
                                 {{"from", true, true}, {"model_config", true, true}});
  return shape;
}

const RecordShape& model_config_shape() {
  static const RecordShape shape("EmbedModelConfig",
                                 {{"model_name", true, true}, {"url"}, {"api_key"}});
  return shape;
}

// A name's index is cast straight to VecDist, so this order must stay that of the enumerators.
constexpr std::array<std::string_view, 3> kVecDistVariants = {"cosine", "ip", "l2"};
// As above, for IndexMode.
constexpr std::array<std::string_view, 2> kIndexModeVariants = {"batch", "realtime"};

// One Unicode scalar value of 1 to 4 UTF-8 bytes, or nullopt.
std::optional<char32_t> single_char(std::string_view s) {
  // An empty string holds no character; the check also guards the read of s[0].
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t cp;
  if (b0 < 0x80) {
    len = 1;
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    // A continuation byte in first place, or a byte from 0xF8 up, cannot start a character.
    return std::nullopt;
  }
  // The string must be exactly the one character its lead byte announces. "ab" fails, since 'a'
  // announces one byte and there are two; so does a letter followed by a combining accent.
  if (s.size() != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits. For the bytes C3 A9, `cp` starts as 3 and becomes (3
    // << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Indexed by `len`, the smallest value that needs that many bytes; it refuses overlong forms. C1
  // 81 decodes to 0x41, which is below 0x80 and so belongs in one byte. The upper bound stops F4
  // 90 80 80, which decodes to 0x110000.
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return cp;
}

// Keeps the order of the array and any duplicates. If an element fails, `out` is left with the
// characters read before it.
Status read_char_list(JsonCursor& c, std::vector<char32_t>& out) {
  out.clear();
  return c.read_array([&](JsonCursor& el, std::size_t) -> Status {
    // The kind is tested before the content so that the two errors stay apart: the number 5 is an
    // invalid type, the string "ab" an invalid value.
    if (el.peek_kind() != JsonKind::String) return std::unexpected(el.invalid_type("a character"));
    auto ch = single_char(el.peek().text());
    if (!ch) return std::unexpected(el.invalid_value("a character"));
    // The string has only been peeked at so far; this moves the cursor past it.
    el.skip();
    out.push_back(*ch);
    return {};
  });
}

// Reads the name as a string first, then converts it. A failed conversion passes on the message of
// from_type_str, placed by the cursor, and leaves `out` as it was.
Status read_field_type(JsonCursor& c, FieldType& out) {
  std::string s;
  if (auto st = c.read_string(s); !st) return st;
  auto t = FieldType::from_type_str(s);
  if (!t) return std::unexpected(c.error(t.error().message));
  out = *t;
  return {};
}

Status read_language(JsonCursor& c, Language& out) {
  std::string s;
  if (auto st = c.read_string(s); !st) return st;
  auto lang = language_from_name(s);
  if (!lang) return std::unexpected(c.error(fmt::format("unknown language: {}", s)));
  out = *lang;
  return {};
}

// Positions follow model_config_shape, with `default` standing for position 2, "api_key".
Status read_model_config(JsonCursor& c, EmbedModelConfig& out) {
  return c.read_record(model_config_shape(), [&](JsonCursor& m, std::size_t i) -> Status {
    switch (i) {
      case 0:
        return m.read_string(out.model_name);
      case 1:
        return m.read_opt_string(out.url);
      default:
        return m.read_opt_string(out.api_key);
    }
  });
}

// A null means no embedding and clears `out`. Otherwise the record is read into a local and moved
// over only once all of it has passed, so a failure never leaves a half-read embedding in `out`.
Status read_embed(JsonCursor& c, std::optional<EmbedConfig>& out) {
  if (c.at_null()) {
    c.skip();
    out.reset();
    return {};
  }
  EmbedConfig embed;
  auto st = c.read_record(embed_shape(), [&](JsonCursor& m, std::size_t i) -> Status {
    if (i == 0) return m.read_string_list(embed.from);
    return read_model_config(m, embed.model_config);
  });
  if (!st) return st;
  out = std::move(embed);
  return {};
}

// `i` is a position in field_def_shape. Since `default` takes whatever is not listed, a member
// added after "embed" needs its own case, or its value would be read as an embedding.
Status read_field_member(JsonCursor& m, std::size_t i, FieldDef& f) {
  switch (i) {
    case 0:
      return m.read_string(f.name);
    case 1:
      return read_field_type(m, f.type);
    case 2:
      return m.read_bool(f.facet);
    case 3:
      return m.read_bool(f.index);
    case 4:
      return m.read_bool(f.optional);
    case 5:
      return m.read_bool(f.sort);
    case 6:
      return m.read_bool(f.stem);
    case 7:
      return m.read_opt_string(f.locale);
    case 8:
      return m.read_opt_u16(f.num_dim);
    case 9: {
      // Handled before read_enum, so that null clears the distance instead of being matched
      // against the variant names.
      if (m.at_null()) {
        m.skip();
        f.vec_dist.reset();
        return {};
      }
      std::size_t v = 0;
      if (auto st = m.read_enum(kVecDistVariants, v); !st) return st;
      // `v` is the index of the matched name, so "ip" gives 1.
      f.vec_dist = static_cast<VecDist>(v);
      return {};
    }
    case 10:
      return m.read_opt_string(f.reference);
    case 11:
      return m.read_bool(f.drop);
    case 12:
      return m.read_opt_string(f.stem_dictionary);
    default:
      return read_embed(m, f.embed);
  }
}

// Serves both routes: read_schema, where the record reader supplies `i`, and
// deserialize_schema_content, which passes positions it has collected itself.
Status read_schema_member(JsonCursor& m, std::size_t i, Schema& s) {
  switch (static_cast<SchemaMember>(i)) {
    case kName:
      return m.read_string(s.name);
    case kFields:
      // Elements are appended below, so anything `s` held before must go first.
      s.fields.clear();
      return m.read_array([&](JsonCursor& el, std::size_t) -> Status {
        // A new FieldDef for each element, so that a member left out takes its default and not the
        // value of the element before.
        FieldDef f;
        if (auto st = read_field_def(el, f); !st) return st;
        s.fields.push_back(std::move(f));
        return {};
      });
    case kDefaultSortingField:
      return m.read_opt_string(s.default_sorting_field);
    case kEnableNestedFields:
      return m.read_bool(s.enable_nested_fields);
    case kSymbolsToIndex:
      return read_char_list(m, s.symbols_to_index);
    case kTokenSeparators:
      return read_char_list(m, s.token_separators);
    case kDefaultLanguage:
      return read_language(m, s.default_language);
    case kPersistenceEnabled:
      return m.read_bool(s.persistence_enabled);
    case kIndexMode: {
      std::size_t v = 0;
      if (auto st = m.read_enum(kIndexModeVariants, v); !st) return st;
      s.index_mode = static_cast<IndexMode>(v);
      return {};
    }
    case kMetadata: {
      // A null is stored as no metadata, so a schema read here never holds a JSON null, and its
      // description omits the member.
      if (m.at_null()) {
        m.skip();
        s.metadata.reset();
        return {};
      }
      boost::json::value v;
      if (auto st = m.read_json_value(v); !st) return st;
      s.metadata = std::move(v);
      return {};
    }
    case kSynonymSets:
      return m.read_opt_string_list(s.synonym_sets);
    case kCurationSets:
      return m.read_opt_string_list(s.curation_sets);
    case kSchemaMembers:
      // Not a member, but listed so that the switch names every enumerator. It leads to the skip
      // below, which consumes the value unread.
      break;
  }
  m.skip();
  return {};
}

// The schema members of one collection record, in file order: the object-form rules without
// the object itself. `members` holds each member's position and a cursor at its value.
Status deserialize_schema_content(std::vector<std::pair<std::size_t, JsonCursor>>& members,
                                  JsonCursor& record, Schema& out) {
  // These members were gathered by a plain map walk, not by read_record, so duplicates and missing
  // members have to be detected here.
  bool seen[kSchemaMembers] = {};
  for (auto& [i, cursor] : members) {
    // Refused before the second value is read, with the error placed at that second occurrence.
    if (seen[i]) {
      return std::unexpected(
          cursor.error(fmt::format("duplicate field `{}`", schema_shape().member(i).key)));
    }
    seen[i] = true;
    if (auto st = read_schema_member(cursor, i, out); !st) return st;
  }
  // Checked only after all members are read, so a faulty value is reported ahead of a missing
  // member. When both are missing, "name" is the one reported. "curation_sets" is not demanded, as
  // its requirement concerns the array form alone.
  for (std::size_t i : {kName, kFields}) {
    if (!seen[i]) {
      return std::unexpected(
          record.error(fmt::format("missing field `{}`", schema_shape().member(i).key)));
    }
  }
  return {};
}

}  // namespace

// Resets nothing in `out` itself, so callers should pass a fresh FieldDef, as the "fields" array
// does for each element.
Status read_field_def(JsonCursor& c, FieldDef& out) {
  return c.read_record(field_def_shape(),
                       [&](JsonCursor& m, std::size_t i) { return read_field_member(m, i, out); });
}

// Fills declared members only. Schema::prepare() must run on the result before field ids, the name
// map or the nested tables are used.
Status read_schema(JsonCursor& c, Schema& out) {
  return c.read_record(schema_shape(),
                       [&](JsonCursor& m, std::size_t i) { return read_schema_member(m, i, out); });
}

// Works in two passes. The map walk reads `created_at` and `life` at once and only notes where
// each schema member lies; the schema is read afterwards. Errors in those two numbers, or a
// missing `created_at`, are therefore reported ahead of errors inside schema members, wherever
// they stand in the record.
Status read_persisted_collection(JsonCursor& c, PersistedCollection& out) {
  std::optional<std::uint64_t> created_at;
  // Optional rather than 0, so that a second `life` is noticed even when the first one was 0.
  std::optional<std::uint64_t> life;
  std::vector<std::pair<std::size_t, JsonCursor>> members;
  // Taken before read_map moves `c` on, so that errors about a missing member refer to the record
  // as a whole.
  JsonCursor record = c;
  auto st = c.read_map(
      [&](JsonCursor& m, std::string_view key) -> Status {
        if (key == "created_at") {
          if (created_at) return std::unexpected(m.error("duplicate field `created_at`"));
          std::uint64_t v = 0;
          if (auto r = m.read_u64(v); !r) return r;
          created_at = v;
          return {};
        }
        if (key == "life") {
          if (life) return std::unexpected(m.error("duplicate field `life`"));
          std::uint64_t v = 0;
          if (auto r = m.read_u64(v); !r) return r;
          life = v;
          return {};
        }
        int i = schema_shape().find(key);
        // Unknown keys are passed over, so a list carrying extra members still loads.
        if (i < 0) {
          m.skip();
          return {};
        }
        // Stored records are re-read as buffered content: an enum unit may be `{}`.
        members.emplace_back(static_cast<std::size_t>(i),
                             m.fork_and_skip().with_source(common::JsonSource::Content));
        return {};
      },
      "struct PersistedCollection");
  if (!st) return st;
  // Required even when `life` is given. A value of 0 is accepted, since only absence is an error.
  if (!created_at) return std::unexpected(record.error("missing field `created_at`"));
  out.created_at = *created_at;
  // A life of 0 (a hand edit) is none: the collection would otherwise draw a new life at every
  // start, and lose what was kept under the last one. Without a life or a creation time, 1.
  out.life = life && *life != 0 ? *life : (*created_at != 0 ? *created_at : 1);
  // Starts from defaults, so nothing of an earlier schema in `out` survives. If the next step
  // fails, `out` is partly filled and should be dropped.
  out.schema = Schema{};
  return deserialize_schema_content(members, record, out.schema);
}

// The schema is returned only if the whole text was read; on failure the partial one is discarded
// and only the error goes back.
Result<Schema> read_schema_text(std::string_view text, const common::ReadOptions& options) {
  Schema s;
  auto st = common::read_json_text(text, options, [&](JsonCursor& c) { return read_schema(c, s); });
  if (!st) return std::unexpected(std::move(st.error()));
  return s;
}

Result<Schema> deserialize_schema_value(const boost::json::value& v) {
  Schema s;
  auto st = common::read_json_value(v, common::kValueInput,
                                    [&](JsonCursor& c) { return read_schema(c, s); });
  if (!st) return std::unexpected(std::move(st.error()));
  return s;
}

// Holds the record in a local until it has passed, so the partly filled state that
// read_persisted_collection can leave behind does not reach the caller.
Result<PersistedCollection> deserialize_persisted_collection(const boost::json::value& v) {
  PersistedCollection p;
  auto st = common::read_json_value(v, common::kValueInput,
                                    [&](JsonCursor& c) { return read_persisted_collection(c, p); });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

}  // namespace halvex::schema
