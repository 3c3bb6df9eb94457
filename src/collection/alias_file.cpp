// aliases.json: reader, writer, load and the persisted alias changes.
#include "collection/alias_file.hpp"

#include <algorithm>
#include <vector>

#include "common/json_write.hpp"

namespace halvex::collection {

namespace {

const common::RecordShape& alias_info_shape() {
  // The order of the members matters: read_alias_info tells them apart by position, with name at 0
  // and collection_name at 1. The shape is built once, on the first call.
  static const common::RecordShape shape("AliasInfo",
                                         {{"name", true, true}, {"collection_name", true, true}});
  return shape;
}

}  // namespace

Status read_alias_info(common::JsonCursor& cursor, AliasInfo& out) {
  return cursor.read_record(alias_info_shape(), [&](common::JsonCursor& m, std::size_t i) {
    return i == 0 ? m.read_string(out.name) : m.read_string(out.collection_name);
  });
}

std::string aliases_file_text(std::span<const AliasInfo> aliases) {
  common::JsonWriter w(common::JsonStyle::Pretty, 64 * (aliases.size() + 1));
  w.begin_array();
  for (const AliasInfo& a : aliases) {
    w.begin_object();
    w.member_string("name", a.name);
    w.member_string("collection_name", a.collection_name);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Status save_aliases(const std::filesystem::path& data_dir, std::span<const AliasInfo> aliases) {
  return persistence::save_registry_file(data_dir, persistence::kAliasesFile,
                                         aliases_file_text(aliases));
}

Result<persistence::RegistryLoad> load_aliases(const std::filesystem::path& data_dir,
                                               AliasRegistry& aliases) {
  std::vector<AliasInfo> staged;
  return persistence::load_registry_file(
      data_dir, persistence::kAliasesFile,
      [&](common::JsonCursor& c) -> Status {
        // Entries are only staged here, and the registry is touched by the second callback alone.
        // An entry that fails to parse returns its error before it is staged.
        AliasInfo info;
        if (auto st = read_alias_info(c, info); !st) return st;
        staged.push_back(std::move(info));
        return {};
      },
      [&] {
        for (const AliasInfo& a : staged) aliases.insert(a.name, a.collection_name);
      });
}

Status upsert_alias(AliasRegistry& aliases, const std::optional<std::filesystem::path>& data_dir,
                    std::string_view name, std::string_view target) {
  // The file is written first, from a copy with the change made, so no reader ever sees a
  // binding that the file may not get.
  auto lock = aliases.lock_writes();
  if (data_dir) {
    auto all = aliases.list();
    auto it =
        std::find_if(all.begin(), all.end(), [&](const AliasInfo& a) { return a.name == name; });
    // An existing binding is changed in place, so a name is not listed twice in the file.
    if (it != all.end()) {
      it->collection_name.assign(target);
    } else {
      all.push_back({std::string(name), std::string(target)});
    }
    // A failed write returns before the insert below, so the registry keeps its former binding.
    // Without a data directory the change lives in memory only.
    if (auto st = save_aliases(*data_dir, all); !st) return st;
  }
  aliases.insert(name, target);
  return {};
}

Result<std::optional<std::string>> remove_alias(
    AliasRegistry& aliases, const std::optional<std::filesystem::path>& data_dir,
    std::string_view name) {
  // The lock is taken before the lookup and held until return, so the target handed back is the
  // one that the removal below takes out, as long as other writers take the same lock.
  auto lock = aliases.lock_writes();
  auto target = aliases.target_of(name);
  // An unknown alias is a success with an empty optional, not an error, and the file is not
  // rewritten.
  if (!target) return std::optional<std::string>();
  if (data_dir) {
    auto all = aliases.list();
    std::erase_if(all, [&](const AliasInfo& a) { return a.name == name; });
    // The file comes first here too: if saving fails, the alias stays in the registry and the
    // caller gets the error instead of the target.
    if (auto st = save_aliases(*data_dir, all); !st) return fail(st.error());
  }
  aliases.remove(name);
  return target;
}

}  // namespace halvex::collection
