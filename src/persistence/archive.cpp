// Archive helpers shared by the component files.
#include "persistence/archive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/container_file.hpp"
#include "common/populated_buffer.hpp"
#include "common/roaring_portable.hpp"
#include "common/utf8.hpp"

namespace halvex::persistence {

// Backs the segment archives on both paths. When reading, a container payload becomes an aligned
// ArchivePayload, verification runs with limits scaled to its size, and then the string and bitmap
// helpers copy values out, checking them as they go. When writing, the builder draws memory from
// the shared allocator and its finished bytes go to the container writer. Failures come back as
// errors with one of the two texts made here, except container and bitmap errors, which pass
// through unchanged.
Error archive_error(std::string_view detail) {
  return Error{ErrorKind::InvalidData,
               fmt::format("flatbuffers validation/deserialize failed (re-import data to rebuild "
                           "index): {}",
                           detail),
               0};
}

Error serialize_error(std::string_view detail) {
  return Error{ErrorKind::Other, fmt::format("flatbuffers serialize: {}", detail), 0};
}

// data_ points into the heap block of either bytes_ or copy_. Moving the payload hands that block
// over without relocating it, so data_ stays right; the unique_ptr member rules out copying.
ArchivePayload::ArchivePayload(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  size_ = bytes_.size();
  if (reinterpret_cast<std::uintptr_t>(bytes_.data()) % 16 == 0) {
    data_ = bytes_.data();
    return;
  }
  // operator new[] of a byte array aligns to __STDCPP_DEFAULT_NEW_ALIGNMENT__ (16 here).
  copy_.reset(new std::uint8_t[std::max<std::size_t>(size_, 1)]);
  if (size_ > 0) std::memcpy(copy_.get(), bytes_.data(), size_);
  data_ = copy_.get();
  bytes_ = {};
}

Result<ArchivePayload> read_archive_file(const std::string& path) {
  auto payload = common::read_container_file(path);
  if (!payload) return fail(payload.error());
  return ArchivePayload(std::move(*payload));
}

flatbuffers::Verifier::Options verifier_options(std::size_t size) {
  flatbuffers::Verifier::Options opts;
  opts.max_depth = 16;
  // Every table takes at least 4 bytes of the buffer.
  const std::size_t tables = size / 4 + 16;
  // The cap guards the narrowing to the 32-bit uoffset_t. A buffer of 4,000 bytes may hold 4000 /
  // 4 + 16 = 1016 tables.
  opts.max_tables = static_cast<flatbuffers::uoffset_t>(
      std::min<std::size_t>(tables, std::numeric_limits<flatbuffers::uoffset_t>::max()));
  opts.check_alignment = true;
  return opts;
}

namespace {

class PopulatingAllocator final : public flatbuffers::Allocator {
 public:
  std::uint8_t* allocate(std::size_t size) override {
    return common::PopulatedBuffer::allocate(size);
  }
  void deallocate(std::uint8_t* p, std::size_t size) override {
    common::PopulatedBuffer::release(p, size);
  }
};

}  // namespace

flatbuffers::Allocator& archive_allocator() {
  // The allocator has no members, so builders on several threads can share this one instance.
  static PopulatingAllocator allocator;
  return allocator;
}

// Call this after Finish: the builder asserts that it is finished before it gives out its buffer.
Status write_finished_archive(const std::string& path, const flatbuffers::FlatBufferBuilder& fbb) {
  return common::write_container_file(
      path, std::span<const std::uint8_t>(fbb.GetBufferPointer(), fbb.GetSize()));
}

flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> add_bitmap(
    flatbuffers::FlatBufferBuilder& fbb, const Roaring& bitmap) {
  // Both calls must pass the same portable flag, or the measured size and the bytes written would
  // differ.
  const std::size_t size = bitmap.getSizeInBytes(true);
  std::uint8_t* out = nullptr;
  auto off = fbb.CreateUninitializedVector<std::uint8_t>(size, &out);
  // Fill the vector before adding anything else, because growing the builder would move the memory
  // that out points to.
  bitmap.write(reinterpret_cast<char*>(out), true);
  return off;
}

Result<std::string_view> checked_string(const flatbuffers::String* s, std::string_view what) {
  // An absent string reads as empty, not as an error. A present one is returned as a view into the
  // archive buffer, which must outlive it.
  if (s == nullptr) return std::string_view();
  const std::string_view v(s->c_str(), s->size());
  if (!common::is_valid_utf8(v)) {
    return fail(archive_error(fmt::format("{} is not valid UTF-8", what)));
  }
  return v;
}

Result<std::vector<std::string>> copy_strings(
    const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v, std::string_view what) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  out.reserve(v->size());
  for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) {
    const flatbuffers::String* s = v->Get(i);
    const std::string_view bytes(s->c_str(), s->size());
    if (!common::is_valid_utf8(bytes)) {
      return fail(archive_error(fmt::format("{}[{}] is not valid UTF-8", what, i)));
    }
    out.emplace_back(bytes);
  }
  return out;
}

Result<Roaring> read_bitmap(const flatbuffers::Vector<std::uint8_t>* v) {
  if (v == nullptr) return common::read_roaring_portable({});
  return common::read_roaring_portable(std::span<const std::uint8_t>(v->data(), v->size()));
}

}  // namespace halvex::persistence
