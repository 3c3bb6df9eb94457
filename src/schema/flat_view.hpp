// FlatView: the flattened form of a JSON object as pointers into it (internal).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace halvex::schema {

// The members that flatten_nested_fields would produce, without copying the values: entries
// point into the source object or into arrays the view owns (the columns built from arrays of
// objects). Valid while the source object is unchanged and the view lives. Move-only.
class FlatView {
 public:
  using Entry = std::pair<std::string, const boost::json::value*>;

  // Fails (BadRequest) when objects nest deeper than kMaxJsonDepth.
  static Result<FlatView> build(const boost::json::object& obj);

  FlatView() = default;
  FlatView(FlatView&&) noexcept = default;
  FlatView& operator=(FlatView&&) noexcept = default;
  FlatView(const FlatView&) = delete;
  FlatView& operator=(const FlatView&) = delete;

  // The member of exactly this key, or nullptr.
  const boost::json::value* find(std::string_view key) const;
  // Members in ascending byte order of their keys, each key once.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend class FlatViewBuilder;
  std::vector<Entry> entries_;
  std::deque<boost::json::value> owned_;  // stable addresses
};

}  // namespace halvex::schema
