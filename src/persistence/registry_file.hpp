// Registry files: the JSON files in the data directory that hold the admin registries, and
// the one way they are loaded and rewritten.
//
// Each file holds one pretty-printed JSON array of records (JsonWriter's pretty layout:
// two-space indentation, `"key": value`, no line break after the closing bracket).
// A rewrite is atomic (temporary file, fsync, rename, directory fsync); files holding
// secrets are created 0600. A file that cannot be read as text or parsed is never
// overwritten: it is moved aside as "<name>.corrupt-<unix seconds>" with an ERROR event and
// its registry starts empty. An environment error (permissions, I/O) touches nothing and is
// returned to the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::persistence {

// One registry file: its name and the texts of its events ("{}" takes the error's text).
struct RegistryFileInfo {
  std::string_view file_name;       // "keys.json"
  std::string_view load_failed;     // "Failed to load API keys from disk: {}"
  std::string_view loaded;          // "Loaded API keys from disk"; empty: the caller logs
  std::string_view persist_failed;  // "Failed to persist keys: {}"
  bool secret = false;              // created 0600
};

// The registry files, in load order.
inline constexpr RegistryFileInfo kCollectionsFile{"collections.json",
                                                   "Failed to load collections from disk: {}", "",
                                                   "Failed to persist collections: {}"};
inline constexpr RegistryFileInfo kAliasesFile{
    "aliases.json", "Failed to load aliases from disk: {}", "Loaded aliases from disk",
    "Failed to persist aliases: {}"};
inline constexpr RegistryFileInfo kSynonymsFile{
    "synonyms.json", "Failed to load synonyms from disk: {}", "Loaded synonym sets from disk",
    "Failed to persist synonyms: {}"};
inline constexpr RegistryFileInfo kCurationSetsFile{
    "curation_sets.json", "Failed to load curation sets from disk: {}",
    "Loaded curation sets from disk", "Failed to persist curation sets: {}"};
inline constexpr RegistryFileInfo kAnalyticsRulesFile{
    "analytics_rules.json", "Failed to load analytics rules from disk: {}",
    "Loaded analytics rules from disk", "Failed to persist analytics rules: {}"};
inline constexpr RegistryFileInfo kConversationModelsFile{
    "conversation_models.json", "Failed to load conversation models from disk: {}",
    "Loaded conversation models from disk", "Failed to persist conversation models: {}", true};
inline constexpr RegistryFileInfo kNlSearchModelsFile{
    "nl_search_models.json", "Failed to load NL search models from disk: {}",
    "Loaded NL search models from disk", "Failed to persist NL search models: {}", true};
inline constexpr RegistryFileInfo kStemmingDictionariesFile{
    "stemming_dictionaries.json", "Failed to load stemming dictionaries from disk: {}",
    "Loaded stemming dictionaries from disk", "Failed to persist stemming dictionaries: {}"};
inline constexpr RegistryFileInfo kPresetsFile{
    "presets.json", "Failed to load presets from disk: {}", "Loaded presets from disk",
    "Failed to persist presets: {}"};
inline constexpr RegistryFileInfo kStopwordsFile{
    "stopwords.json", "Failed to load stopwords from disk: {}", "Loaded stopword sets from disk",
    "Failed to persist stopwords: {}"};
inline constexpr RegistryFileInfo kKeysFile{"keys.json", "Failed to load API keys from disk: {}",
                                            "Loaded API keys from disk",
                                            "Failed to persist keys: {}", true};

// How much deeper a registry file nests a value than the request body that brought it. The
// deepest case is a member of a curation item: one level down in the body of `PUT
// /curation_sets/{name}/items/{id}`, four in the file (the list, the set, its `items`, the item).
inline constexpr std::size_t kRegistryWrapDepth = 3;
// The nesting limit of every registry file: its reader applies it, and a rewrite whose text
// would pass it is refused before anything is written. A request read with
// common::kJsonMaxDepth therefore always fits.
inline constexpr std::size_t kRegistryFileMaxDepth = common::kJsonMaxDepth + kRegistryWrapDepth;

// Reads registry file text (one JSON array) with the registry limits; `read` gets the whole
// array. For readers of a registry file outside load_registry_file (which uses it too).
Status read_registry_text(std::string_view text,
                          common::FunctionRef<Status(common::JsonCursor&)> read);

// Whether `json_text` fits the limits its reader applies: at most common::kJsonMaxTextBytes
// bytes and kRegistryFileMaxDepth levels. A refusal is ErrorKind::BadRequest naming the file.
Status check_registry_text(const RegistryFileInfo& info, std::string_view json_text);

// What a load found.
struct RegistryLoad {
  bool found = false;          // the file existed
  std::size_t count = 0;       // records read (and committed)
  std::string quarantined_to;  // set when the file was unreadable and moved aside
};

// Loads `<data_dir>/<file_name>`:
//  - missing file: nothing is read or logged; `found` false;
//  - read as a JSON array (white space around it allowed); `read_element` is called once
//    per element, in file order, and should stage the record; `commit` runs only once
//    every element was read, and then the info event `loaded` with field `count` is logged
//    when the file held at least one record;
//  - text that is not UTF-8, not one JSON array, or an element that `read_element`
//    refuses: the file is moved aside, the ERROR event `load_failed` (with fields `path`
//    and `moved_to`) is logged, the result says where the file went, and `commit` is not
//    called: nothing of the file is used;
//  - an environment error (stat, open, read or the move itself failing): the ERROR event
//    `load_failed` is logged, nothing is touched, and the error is returned.
// Events have the target "halvex_server".
Result<RegistryLoad> load_registry_file(
    const std::filesystem::path& data_dir, const RegistryFileInfo& info,
    common::FunctionRef<Status(common::JsonCursor&)> read_element,
    common::FunctionRef<void()> commit);

// Writes `json_text` (the whole file) to `<data_dir>/<file_name>` atomically; 0600 when
// `info.secret`. Text that check_registry_text refuses is not written: that error comes back
// and nothing is logged. On failure logs the ERROR event `persist_failed` (target
// "halvex::server::routes", field `path`) and returns the error, whose message then is the
// event's text, with paths relative to `data_dir` ("open keys.json.3.tmp: ...").
Status save_registry_file(const std::filesystem::path& data_dir, const RegistryFileInfo& info,
                          std::string_view json_text);

// Moves `path` aside as "<path>.corrupt-<unix seconds>" (".<n>" appended if that name is
// taken; an existing file is never replaced) and syncs the directory. Returns the new path.
Result<std::string> quarantine_file(const std::filesystem::path& path);

}  // namespace halvex::persistence
