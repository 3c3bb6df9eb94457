// Start-up loading of the admin registry files: one table, in load order.
#pragma once

#include <functional>
#include <span>

#include "common/result.hpp"
#include "persistence/registry_file.hpp"

namespace halvex::app {

// One registry file. `load` fills its registry (a malformed file is moved aside inside it and
// the registry starts empty); null: the file is neither read, moved nor rewritten.
struct RegistryLoader {
  const persistence::RegistryFileInfo* file = nullptr;
  std::function<Status()> load;
};

// Runs the rows in order. The first environment error (a file that exists but cannot be read)
// stops the loading and is returned with the file's "Failed to load ... from disk: {}" text:
// start-up then ends, because the registry's first change would replace the file with a
// shorter list.
Status load_registries(std::span<const RegistryLoader> rows);

}  // namespace halvex::app
