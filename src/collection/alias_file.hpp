// aliases.json: the alias registry's file, its reader, writer and start-up load, and the
// registry changes that rewrite it.
//
// Layout: one pretty-printed JSON array (two-space indentation, no line break after the
// closing bracket) of objects {"name": alias, "collection_name": target}, in the registry's
// iteration order; an empty registry writes `[]`. The reader takes each record as an object
// (members in any order, unknown members ignored) or as an array of the two texts in member
// order. The file is written atomically (persistence/registry_file.hpp).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "collection/alias_registry.hpp"
#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::collection {

// One AliasInfo: "missing field `{}`", "duplicate field `{}`", "invalid length {}, expected
// struct AliasInfo with 2 elements".
Status read_alias_info(common::JsonCursor& cursor, AliasInfo& out);

// The file's text for `aliases`, in their order.
std::string aliases_file_text(std::span<const AliasInfo> aliases);

// Rewrites `<data_dir>/aliases.json`. A failure logs the ERROR event "Failed to persist
// aliases: {}" and is returned with that text as its message.
Status save_aliases(const std::filesystem::path& data_dir, std::span<const AliasInfo> aliases);

// Loads `<data_dir>/aliases.json` into `aliases` (file order: a later record of a name wins).
// Targets are not checked. A file that does not parse is moved aside and nothing is loaded;
// an environment error touches nothing and is returned (registry_file.hpp).
Result<persistence::RegistryLoad> load_aliases(const std::filesystem::path& data_dir,
                                               AliasRegistry& aliases);

// Rewrites aliases.json (when `data_dir` is set) as it will be with `name` bound to `target`,
// then binds it. A failed rewrite changes nothing and is returned, so the registry never
// holds what the file lacks. Serialised with remove_alias (AliasRegistry::lock_writes).
Status upsert_alias(AliasRegistry& aliases, const std::optional<std::filesystem::path>& data_dir,
                    std::string_view name, std::string_view target);

// Rewrites aliases.json (when `data_dir` is set) without `name`, then unbinds it: the target
// it had. None when there was no such alias (nothing written). A failed rewrite changes
// nothing and is returned.
Result<std::optional<std::string>> remove_alias(
    AliasRegistry& aliases, const std::optional<std::filesystem::path>& data_dir,
    std::string_view name);

}  // namespace halvex::collection
