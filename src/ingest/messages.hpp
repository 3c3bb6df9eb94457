// The ingest protocol's frames and messages.
//
// Frame, both directions: u32 big-endian length N, then N payload bytes; the payload's first
// byte is the message type. The server reads frames of 1 to 2^30 bytes.
//
// Client messages (payload byte 0, then the body; integers big-endian):
//   1 StartIngest   string32 collection, u8 reserved
//   2 DocBatch      u32 count, rest = count binary document records
//   3 Commit        (nothing)
//   4 Abort         (nothing)
//   5 UpsertBatch   string32 collection, u8 action (0 upsert, 1 delete), u32 count,
//                   rest = records (upsert) or count string16 ids (delete)
// string32 / string16: u32 / u16 byte length, then that many bytes of UTF-8.
// Bytes after the last field a message reads are ignored.
//
// Server messages:
//   0x10 Ack           u64 sequence, u64 count                 (17 bytes)
//   0x12 Error         u16 code, u32 length L, L bytes of text  (7 + L bytes)
//   0x13 Backpressure  u32 retry_after_ms                       (5 bytes)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::ingest {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint32_t kMaxFrameBytes = 1u << 30;

// The refusal of a frame length: "zero-length frame" or "frame too large: ...".
std::optional<std::string> check_frame_length(std::uint32_t length);

enum class IngestErrorCode : std::uint16_t {
  CollectionNotFound = 1,
  InvalidBatch = 2,
  SessionAlreadyActive = 3,
  NoActiveSession = 4,
  MalformedMessage = 6,
  LimitExceeded = 7,
  // The commit's build or save failed; nothing of it was applied.
  CommitFailed = 8,
};

struct StartIngest {
  std::string collection;
};
struct DocBatch {
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
};
struct Commit {};
struct Abort {};
struct UpsertBatch {
  std::string collection;
  std::uint8_t action = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> data;
};

struct ClientMessage {
  std::variant<StartIngest, DocBatch, Commit, Abort, UpsertBatch> message;
  // A non-empty payload (read_frame never hands over an empty one); the decoder's error text
  // otherwise ("unknown client message type: 0x07", "unexpected end of data reading u32").
  static std::expected<ClientMessage, std::string> decode(ByteSpan payload);
};

struct Ack {
  std::uint64_t sequence = 0;
  std::uint64_t count = 0;
};
struct ErrorMessage {
  IngestErrorCode code{};
  std::string message;
};
struct Backpressure {
  std::uint32_t retry_after_ms = 1000;
};

struct ServerMessage {
  std::variant<Ack, ErrorMessage, Backpressure> message;
  // The payload, without the length prefix.
  std::vector<std::uint8_t> encode() const;
};

// The `count` string16 ids of a delete batch, all or nothing.
std::expected<std::vector<std::string>, std::string> read_delete_ids(ByteSpan data,
                                                                     std::uint32_t count);

// A whole frame: the big-endian length, then the payload (for clients and tests).
std::vector<std::uint8_t> frame(ByteSpan payload);

}  // namespace halvex::ingest
