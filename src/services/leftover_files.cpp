// Removal of the files a dropped collection left: at start-up and before a creation.
#include "services/leftover_files.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "collection/collection_checks.hpp"
#include "common/log.hpp"
#include "persistence/collection_files.hpp"
#include "persistence/overlay_store.hpp"

namespace halvex::services {
namespace {

constexpr const char* kTarget = "halvex::persistence";

// Removes the files of `name`, then says so in the INFO line.
Status remove_and_tell(const std::filesystem::path& data_dir, const std::string& name) {
  if (auto st = remove_leftover_files(data_dir, name); !st) return st;
  log::info(kTarget, "Removed the files of a dropped collection", {{"collection", name}});
  return {};
}

}  // namespace

Status remove_leftover_files(const std::filesystem::path& data_dir, std::string_view name) {
  if (auto st = persistence::remove_collection_index_files(data_dir, name); !st) return st;
  return persistence::remove_overlay_store(data_dir, name);
}

void remove_unlisted_collection_files(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& listed) {
  for (const std::string& name : persistence::collections_with_files(data_dir)) {
    // A name no collection could have is not touched.
    if (!collection::is_valid_collection_name(name) ||
        std::find(listed.begin(), listed.end(), name) != listed.end()) {
      continue;
    }
    if (auto st = remove_and_tell(data_dir, name); !st) {
      log::error(kTarget, "Failed to remove the files of a dropped collection",
                 {{"collection", name}, {"error", st.error().message}});
    }
  }
}

Status clear_files_for_creation(const CollectionsState& state, const std::string& name) {
  if (!state.data_dir || !collection::is_valid_collection_name(name)) return {};
  const auto owners = persistence::collections_with_files(*state.data_dir);
  if (!std::binary_search(owners.begin(), owners.end(), name)) return {};
  if (auto st = remove_and_tell(*state.data_dir, name); !st) {
    return fail(ErrorKind::Internal,
                fmt::format("Failed to remove the files an earlier collection `{}` left: {}", name,
                            st.error().message));
  }
  return {};
}

}  // namespace halvex::services
