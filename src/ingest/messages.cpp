// Ingest frames and the client and server message codecs.
#include "ingest/messages.hpp"

#include <fmt/format.h>

#include "persistence/binary_document.hpp"

namespace halvex::ingest {

namespace {

// Reads fields from a payload; every read checks the bytes left first.
class Reader {
 public:
  // `position` must not exceed the data's size, because left() subtracts unsigned values and would
  // wrap to a huge count.
  Reader(ByteSpan data, std::size_t position) : data_(data), pos_(position) {}

  std::expected<std::uint8_t, std::string> u8() {
    if (left() < 1) return std::unexpected("unexpected end of data reading u8");
    return data_[pos_++];
  }
  std::expected<std::uint16_t, std::string> u16() {
    if (left() < 2) return std::unexpected("unexpected end of data reading u16");
    // big_endian checks nothing itself, so each fixed-width read tests left() first.
    return static_cast<std::uint16_t>(big_endian(2));
  }
  std::expected<std::uint32_t, std::string> u32() {
    if (left() < 4) return std::unexpected("unexpected end of data reading u32");
    return static_cast<std::uint32_t>(big_endian(4));
  }
  // The length is tested against the bytes present before the string is built, so a declared 4 GiB
  // in a short payload fails without allocating.
  std::expected<std::string, std::string> text(std::uint32_t length) {
    if (left() < length) return std::unexpected("unexpected end of data reading string");
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), length);
    pos_ += length;
    if (auto bad = persistence::utf8_fault(out)) return std::unexpected("invalid UTF-8: " + *bad);
    return out;
  }
  // Fails with the length's own error when the prefix is cut short, otherwise with that of the
  // text. A length of 0 gives an empty string.
  std::expected<std::string, std::string> string32() {
    auto length = u32();
    if (!length) return std::unexpected(std::move(length.error()));
    return text(*length);
  }
  std::expected<std::string, std::string> string16() {
    auto length = u16();
    if (!length) return std::unexpected(std::move(length.error()));
    return text(*length);
  }
  // Copies the unread bytes and moves to the end; nothing left gives an empty vector, not an
  // error.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
    pos_ = data_.size();
    return out;
  }

 private:
  std::size_t left() const { return data_.size() - pos_; }
  std::uint64_t big_endian(int width) {
    std::uint64_t v = 0;
    // Shifts earlier bytes up as later ones come: 0x01 then 0x02 gives 1 * 256 + 2 = 258.
    for (int i = 0; i < width; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }
  ByteSpan data_;
  // Next unread byte; stays at or below data_.size().
  std::size_t pos_;
};

// Appends the low `width` bytes of `v`, highest first: 258 in 2 bytes becomes 0x01, 0x02. Higher
// bytes are dropped silently, so callers choose a width that holds the value.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<std::string> check_frame_length(std::uint32_t length) {
  if (length == 0) return "zero-length frame";
  // The limit itself is allowed: 2^30 bytes pass, one more is refused.
  if (length > kMaxFrameBytes) {
    return fmt::format("frame too large: {} bytes exceeds {} byte limit", length, kMaxFrameBytes);
  }
  return std::nullopt;
}

std::expected<ClientMessage, std::string> ClientMessage::decode(ByteSpan payload) {
  if (payload.empty()) return std::unexpected("unexpected end of data reading u8");
  const std::uint8_t type = payload[0];
  // Starts at 1, past the type byte.
  Reader r(payload, 1);
  switch (type) {
    case 1: {
      auto name = r.string32();
      if (!name) return std::unexpected(std::move(name.error()));
      // The reserved byte has to be present, but its value is not looked at.
      if (auto reserved = r.u8(); !reserved) return std::unexpected(std::move(reserved.error()));
      return ClientMessage{StartIngest{std::move(*name)}};
    }
    case 2: {
      auto count = r.u32();
      if (!count) return std::unexpected(std::move(count.error()));
      // `count` is taken as sent; whether the records match it shows only when the session decodes
      // them.
      return ClientMessage{DocBatch{*count, r.rest()}};
    }
    case 3:
      return ClientMessage{Commit{}};
    case 4:
      return ClientMessage{Abort{}};
    case 5: {
      auto name = r.string32();
      if (!name) return std::unexpected(std::move(name.error()));
      auto action = r.u8();
      if (!action) return std::unexpected(std::move(action.error()));
      auto count = r.u32();
      if (!count) return std::unexpected(std::move(count.error()));
      // The action is not judged here. The session decides how to read the remaining bytes from it
      // and answers an unknown one itself.
      return ClientMessage{UpsertBatch{std::move(*name), *action, *count, r.rest()}};
    }
    default:
      return std::unexpected(fmt::format("unknown client message type: 0x{:02x}", type));
  }
}

std::vector<std::uint8_t> ServerMessage::encode() const {
  std::vector<std::uint8_t> out;
  if (const auto* ack = std::get_if<Ack>(&message)) {
    // 1 type byte and two 8-byte integers.
    out.reserve(17);
    out.push_back(0x10);
    put_be(out, ack->sequence, 8);
    put_be(out, ack->count, 8);
  } else if (const auto* error = std::get_if<ErrorMessage>(&message)) {
    // 1 type byte, 2 for the code and 4 for the length come before the text, so "busy" makes 11
    // bytes.
    out.reserve(7 + error->message.size());
    out.push_back(0x12);
    put_be(out, static_cast<std::uint16_t>(error->code), 2);
    // The length counts bytes, not characters.
    put_be(out, error->message.size(), 4);
    out.insert(out.end(), error->message.begin(), error->message.end());
  } else {
    out.push_back(0x13);
    // The last alternative of the variant; std::get would throw if another kind were added without
    // a branch above.
    put_be(out, std::get<Backpressure>(message).retry_after_ms, 4);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_delete_ids(ByteSpan data,
                                                                     std::uint32_t count) {
  // Starts at 0, as `data` is the batch's remainder after its count, with no type byte.
  Reader r(data, 0);
  std::vector<std::string> ids;
  // Each id takes at least its two length bytes: reserve no more than the data can hold.
  ids.reserve(std::min<std::size_t>(count, data.size() / 2));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto id = r.string16();
    // One bad id drops those already read, so the caller never deletes part of a batch. Bytes
    // after the last id are ignored.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::vector<std::uint8_t> frame(ByteSpan payload) {
  std::vector<std::uint8_t> out;
  // The prefix counts the payload only, not its own 4 bytes: a 17-byte Ack gives a 21-byte frame
  // starting 0, 0, 0, 17.
  out.reserve(4 + payload.size());
  put_be(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace halvex::ingest
