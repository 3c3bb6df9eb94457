/*
 * Provides byte buffers from one of two sources, chosen by size alone: the heap for small ones, an
 * anonymous mapping for large ones. Release makes the same choice again, so the size given to it
 * must be the one allocated.
 */
#include "common/populated_buffer.hpp"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace halvex::common {

std::uint8_t* PopulatedBuffer::allocate(std::size_t size) {
  // A size of zero still allocates one byte. Heap bytes are left uninitialised, whereas mapped
  // pages start as zeros.
  if (size < kMappedFrom) return new std::uint8_t[size == 0 ? 1 : size];
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void PopulatedBuffer::release(std::uint8_t* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  // One byte below 1 MiB goes to delete[], exactly 1 MiB to munmap, mirroring allocate.
  if (size < kMappedFrom) {
    delete[] p;
  } else {
    ::munmap(p, size);
  }
}

PopulatedBuffer::PopulatedBuffer(std::size_t size) : data_(allocate(size)), size_(size) {}

PopulatedBuffer::PopulatedBuffer(PopulatedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PopulatedBuffer& PopulatedBuffer::operator=(PopulatedBuffer&& other) noexcept {
  if (this != &other) {
    release(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PopulatedBuffer::~PopulatedBuffer() { release(data_, size_); }

}  // namespace halvex::common
