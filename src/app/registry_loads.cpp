// Start-up loading of the admin registry files.
#include "app/registry_loads.hpp"

#include <fmt/format.h>

namespace halvex::app {

// Calls each row's loader in turn and stops at the first failure, whose message is wrapped in that
// file's own text; later rows stay unloaded.
Status load_registries(std::span<const RegistryLoader> rows) {
  for (const RegistryLoader& row : rows) {
    if (!row.load) continue;
    if (auto st = row.load(); !st) {
      Error error = st.error();
      error.message = fmt::format(fmt::runtime(row.file->load_failed), error.message);
      return fail(std::move(error));
    }
  }
  return {};
}

}  // namespace halvex::app
