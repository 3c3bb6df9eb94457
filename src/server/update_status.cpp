// Addresses on the maker's service.
#include "server/update_status.hpp"

namespace halvex::server {

std::string maker_service_url(std::string_view api_base, std::string_view path) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  std::string url(api_base);
  url += path;
  return url;
}

}  // namespace halvex::server
