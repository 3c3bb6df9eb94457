// sorted_members.
#include "schema/sorted_members.hpp"

#include <algorithm>
#include <string_view>

namespace halvex::schema {

std::vector<const boost::json::key_value_pair*> sorted_members(const boost::json::object& obj) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(obj.size());
  // Addresses are sorted, not members, so obj keeps its own order. Keys within one object are
  // unique, so the unstable std::sort still has one possible result.
  for (const auto& m : obj) out.push_back(&m);
  // std::string_view compares bytes as unsigned char.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return out;
}

}  // namespace halvex::schema
