// StringPool conversions.
#include "index/doc_column_strings.hpp"

namespace halvex::index {

std::vector<std::string> StringPool::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

StringPool StringPool::from(const std::vector<std::string>& strings) {
  StringPool pool;
  std::size_t total = 0;
  for (const auto& s : strings) total += s.size();
  pool.reserve(strings.size(), total);
  for (const auto& s : strings) pool.push_back(s);
  return pool;
}

}  // namespace halvex::index
