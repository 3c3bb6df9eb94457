// SnapshotStamp: a number that no other object of the process is ever given, taken when the
// object is made; a copy or a move takes a number of its own. It names an immutable snapshot
// where its address would not: an address is reused once the snapshot is freed.
#pragma once

#include <cstdint>

namespace halvex::common {

class SnapshotStamp {
 public:
  SnapshotStamp() noexcept : value_(next()) {}
  SnapshotStamp(const SnapshotStamp&) noexcept : value_(next()) {}
  SnapshotStamp& operator=(const SnapshotStamp&) noexcept {
    value_ = next();
    return *this;
  }

  // Never 0, never given twice.
  std::uint64_t value() const noexcept { return value_; }

 private:
  static std::uint64_t next() noexcept;

  std::uint64_t value_;
};

}  // namespace halvex::common
