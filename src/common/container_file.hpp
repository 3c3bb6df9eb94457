// The container file: a checked, LZ4-compressed envelope around one payload.
//
// Layout, integers little-endian, no padding:
//   offset 0   4 bytes  magic "HLVX"
//   offset 4   4 bytes  format version, u32 = 3
//   offset 8   4 bytes  CRC-32 (zlib) of the uncompressed payload
//   offset 12  4 bytes  uncompressed payload length, u32
//   offset 16  rest     the payload as one LZ4 block (no frame)
// Bytes 12 onward are a size-prepended LZ4 block. Payloads are limited by LZ4's block limit
// (LZ4_MAX_INPUT_SIZE, about 2.1 GB).
//
// Writes go to "<name>.<n>.tmp" beside the target (n from a process-wide u32 counter), are
// fsynced, renamed over the target and the directory is fsynced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/file_io.hpp"
#include "common/result.hpp"

class Roaring;  // CRoaring's C++ bitmap; include <roaring/roaring.hh> to use the result

namespace halvex::common {

inline constexpr std::uint32_t kContainerVersion = 3;
inline constexpr std::size_t kContainerHeaderSize = 16;
// Buffer of the raw index files' streaming writer.
inline constexpr std::size_t kRawFileBufferSize = 16 * 1024 * 1024;

// The whole container file for `payload`. A payload beyond LZ4's block limit is refused
// with ErrorKind::Other.
Result<std::vector<std::uint8_t>> encode_container(std::span<const std::uint8_t> payload);

// The checked payload of a container held in memory. Errors (ErrorKind::InvalidData), first
// failing check wins: "File too small", "Invalid magic: expected HLVX, got [80, 75, 3, 4]",
// "Unsupported format version: {} (expected 3)", "LZ4 decompress failed: {}",
// "CRC32 mismatch: expected {:#x}, got {:#x}" (stored, computed).
Result<std::vector<std::uint8_t>> decode_container(std::span<const std::uint8_t> file);

// Writes the container for `payload` to `path`, replacing any existing file atomically.
// Errors: ErrorKind::Io with errno from open, write, fsync or rename; ErrorKind::Other for a
// payload too large. After a failure the target is unchanged and the temporary file removed.
Status write_container_file(const std::string& path, std::span<const std::uint8_t> payload,
                            FileIo& io = file_io());
inline Status write_container_file(const std::string& path, std::string_view payload,
                                   FileIo& io = file_io()) {
  return write_container_file(
      path, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, io);
}

// Reads and checks a container file: ErrorKind::Io with errno when it cannot be read,
// otherwise the errors of decode_container.
Result<std::vector<std::uint8_t>> read_container_file(const std::string& path);

// Reads "all_docs.bin" of a segment directory: a container whose payload is a Roaring bitmap
// in the portable serialization. A payload that is not a well-formed bitmap is
// ErrorKind::InvalidData "Invalid Roaring bitmap: {}".
Result<Roaring> read_all_docs_bitmap(const std::string& segment_dir);

// Opens a streaming writer for a raw index file: temporary name numbered from a second,
// process-wide u64 counter, 16 MiB write buffer; commit() replaces `path` atomically.
Result<AtomicFileWriter> open_raw_file_writer(const std::string& path, FileIo& io = file_io());

}  // namespace halvex::common
