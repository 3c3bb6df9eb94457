// FlatBuffers' internal assertion, made a catchable error for the archives of this module.
//
// The build defines FLATBUFFERS_ASSERT as halvex_flatbuffers_assert for every translation
// unit that links the persistence module. FlatBuffers asserts (among others) that a buffer
// under construction stays below its 2 GiB limit; with plain assert() compiled out, a larger
// record would wrap its 32-bit offsets. Here a failed assertion throws ArchiveLimitError,
// which the archive writers catch and turn into an ErrorKind::Other "flatbuffers serialize:"
// error; it never leaves the module.
#pragma once

#include <stdexcept>

namespace halvex::persistence {

struct ArchiveLimitError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace halvex::persistence

inline void halvex_flatbuffers_assert(bool ok) {
  if (!ok) throw halvex::persistence::ArchiveLimitError("archive exceeds the 2 GiB format limit");
}
