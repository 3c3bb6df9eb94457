// The validated zero-copy archive behind most segment component files: FlatBuffers buffers
// inside a container file (common/container_file.hpp).
//
// Writing: a component builds one FlatBuffers record with the helpers below and hands it to
// write_archive_file, which catches the format's limits (2 GiB per buffer) and memory
// exhaustion as ErrorKind::Other "flatbuffers serialize: {}" so that no save aborts the
// process. Reading: read_archive_file returns the container payload in a 16-byte-aligned
// buffer; verify_archive runs the FlatBuffers Verifier over the whole buffer (every offset,
// length and alignment inside it) before any value is read. Strings are checked for UTF-8 and
// lists for their cross-lengths while they are copied out; every failure is
// ErrorKind::InvalidData "flatbuffers validation/deserialize failed (re-import data to
// rebuild index): {}".
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <roaring/roaring.hh>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "persistence/archive_assert.hpp"

namespace halvex::persistence {

// Log target of the index files.
inline constexpr std::string_view kIndexTarget = "halvex::persistence::index";

// ErrorKind::InvalidData "flatbuffers validation/deserialize failed (re-import data to
// rebuild index): <detail>".
Error archive_error(std::string_view detail);
// ErrorKind::Other "flatbuffers serialize: <detail>".
Error serialize_error(std::string_view detail);

// A container payload held at 16-byte alignment, as the archive format requires.
class ArchivePayload {
 public:
  explicit ArchivePayload(std::vector<std::uint8_t> bytes);
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<std::uint8_t[]> copy_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// read_container_file, then aligned. Errors are the container's, unchanged.
Result<ArchivePayload> read_archive_file(const std::string& path);

// True when `v` verifies as a buffer whose root is `T`; runs the Verifier with a table limit
// proportional to the buffer so large records pass.
flatbuffers::Verifier::Options verifier_options(std::size_t size);

template <class T>
Result<const T*> verify_archive(const ArchivePayload& payload, std::string_view record) {
  if (payload.size() >= FLATBUFFERS_MAX_BUFFER_SIZE || payload.size() < 8) {
    return fail(archive_error(std::string(record) + ": payload of " +
                              std::to_string(payload.size()) + " bytes is out of range"));
  }
  flatbuffers::Verifier verifier(payload.data(), payload.size(), verifier_options(payload.size()));
  if (!verifier.VerifyBuffer<T>(nullptr)) {
    return fail(archive_error(std::string(record) + ": buffer of " +
                              std::to_string(payload.size()) +
                              " bytes fails verification (offset, length or alignment outside "
                              "the buffer)"));
  }
  return flatbuffers::GetRoot<T>(payload.data());
}

// Builds a record with `build(fbb)` (which returns the root offset) and writes it with
// write_container_file. `size_hint` presizes the builder.
template <class Build>
Status write_archive_file(const std::string& path, std::size_t size_hint, Build&& build);

Status write_finished_archive(const std::string& path, const flatbuffers::FlatBufferBuilder& fbb);

// The builders' allocator: large buffers are mapped with their pages up front
// (common::PopulatedBuffer), which makes filling them several times faster.
flatbuffers::Allocator& archive_allocator();

// ---- writing helpers ----

// A byte string holding `bitmap` in the portable serialization, written into a vector of
// its exact size.
flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> add_bitmap(
    flatbuffers::FlatBufferBuilder& fbb, const Roaring& bitmap);

// A list of `n` strings, string i being `get(i)` (a string_view).
template <class Get>
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> add_strings(
    flatbuffers::FlatBufferBuilder& fbb, std::size_t n, Get&& get) {
  std::vector<flatbuffers::Offset<flatbuffers::String>> offs;
  offs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view s = get(i);
    offs.push_back(fbb.CreateString(s.data(), s.size()));
  }
  return fbb.CreateVector(offs);
}

inline flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>>
add_strings(flatbuffers::FlatBufferBuilder& fbb, const std::vector<std::string>& v) {
  return add_strings(fbb, v.size(), [&](std::size_t i) { return std::string_view(v[i]); });
}

template <class T>
flatbuffers::Offset<flatbuffers::Vector<T>> add_scalars(flatbuffers::FlatBufferBuilder& fbb,
                                                        const std::vector<T>& v) {
  return fbb.CreateVector(v.data(), v.size());
}

// ---- reading helpers ----

// The elements of a scalar list (an absent list is empty). Little-endian host.
template <class T>
std::vector<T> copy_scalars(const flatbuffers::Vector<T>* v) {
  std::vector<T> out;
  if (v == nullptr || v->size() == 0) return out;
  out.resize(v->size());
  std::memcpy(out.data(), v->data(), sizeof(T) * v->size());
  return out;
}

inline std::size_t list_size(const flatbuffers::Vector<std::uint8_t>* v) {
  return v == nullptr ? 0 : v->size();
}
template <class T>
std::size_t list_size(const flatbuffers::Vector<T>* v) {
  return v == nullptr ? 0 : v->size();
}

// The bytes of a string, checked for UTF-8; `what` names it in the error.
Result<std::string_view> checked_string(const flatbuffers::String* s, std::string_view what);

// The strings of a list, checked for UTF-8 and copied.
Result<std::vector<std::string>> copy_strings(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v, std::string_view what);

// A bitmap from its portable serialization; an absent or empty byte string is an error, as
// is any bitmap that does not read back exactly (the bitmap reader's InvalidData error).
Result<Roaring> read_bitmap(const flatbuffers::Vector<std::uint8_t>* v);

// ---- template definitions ----

template <class Build>
Status write_archive_file(const std::string& path, std::size_t size_hint, Build&& build) {
  try {
    flatbuffers::FlatBufferBuilder fbb(std::max<std::size_t>(1024, size_hint),
                                       &archive_allocator());
    auto root = build(fbb);
    fbb.Finish(root);
    return write_finished_archive(path, fbb);
  } catch (const ArchiveLimitError& e) {
    return fail(serialize_error(e.what()));
  } catch (const std::bad_alloc&) {
    return fail(serialize_error("out of memory"));
  } catch (const std::length_error& e) {
    return fail(serialize_error(e.what()));
  }
}

}  // namespace halvex::persistence
