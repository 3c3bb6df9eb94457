// Dashboard ("studio") files: the embedded tree, the directory mode and the fallback choice.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.hpp"
#include "server/server_options.hpp"

namespace halvex::server {

// One entry of the embedded tree; paths are relative to the root ("assets/studio.css").
struct StudioEntry {
  std::string_view path;
  bool is_dir = false;
  std::string_view bytes;
  std::vector<StudioEntry> entries;
};

// The built-in tree, generated at build time from the bundled dashboard (studio/build.mjs).
const StudioEntry& embedded_studio_root();

// Depth-first search for the entry whose path is "index.html"; nullptr when none.
const StudioEntry* find_studio_index_file(const StudioEntry& dir);

// GET/HEAD of the embedded tree: the file at the path, else the root index.html, else 404.
Response serve_studio_file(const Request& request);

// Content type for a path by its extension.
std::string_view studio_content_type(std::string_view path);

// The router's fallback: answers requests that no route matches, outside every layer.
class StudioFallback {
 public:
  virtual ~StudioFallback() = default;
  virtual Response serve(const Request& request) const = 0;
};

// Chooses the mode (disabled, directory, embedded) and logs it; nullptr means no fallback:
// unmatched paths get 404 through the layers.
std::shared_ptr<const StudioFallback> make_studio_fallback(const ServerOptions& options);

}  // namespace halvex::server
