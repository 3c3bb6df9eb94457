// The check of a collection name used as one path component.
#include "persistence/path_name.hpp"

#include <fmt/format.h>

namespace halvex::persistence {

Status check_path_name(std::string_view collection, std::size_t max_bytes,
                       std::string_view usable_as) {
  const bool bad = collection.empty() || collection.size() > max_bytes || collection == "." ||
                   collection == ".." ||
                   collection.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) {
    return fail(
        ErrorKind::BadRequest,
        fmt::format("Invalid collection name `{}`: not usable as a {}.", collection, usable_as));
  }
  return {};
}

}  // namespace halvex::persistence
