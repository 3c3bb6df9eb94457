// Byte format of an Fst and the decoding of its nodes; shared by the reader
// (fst.cpp) and the builder (fst_builder.cpp). Not part of the public API.
//
// Serialized form (integers little-endian):
//   header  8 bytes: magic "hxft", version 1, three zero bytes.
//   nodes   from offset 8 up to the footer, packed. A node's address is the offset
//           of its first byte. Children are written before their parents, so every
//           transition leads to a smaller address and the graph cannot cycle.
//           Address 0 names the implicit final node without transitions and
//           without final output (STOP), where most keys end; it is never stored.
//   footer  20 bytes: key count u64, root address u64, CRC-32 (zlib) u32 of every
//           byte before it.
// A node starts with a flag byte H; bit 7 says the node is final, bit 6 selects
// the one-transition form.
//   One-transition form (final output 0). Bit 5: the transition has an output;
//   bit 4: its target is STOP; bits 0..3: label code c. Then: the label byte when
//   c is 0 (else the label is kCommonLabels[c - 1]); the target delta as a varint
//   unless STOP; the output as a varint when bit 5.
//   General form (bits 1..4 zero). Bit 5: the node has a final output; bit 0: the
//   node has no transitions. Unless bit 0: a count byte (n - 1, n in 1..256) and a
//   width byte (output width ow in 0..8; high nibble zero). Then the final output
//   as a varint when bit 5. Unless bit 0: n labels in strictly increasing order,
//   n outputs of ow bytes each, n target deltas as varints.
// A target delta d is 0 for STOP, else the target is the node's address minus d.
// Varints are LEB128 (7 bits a byte, least significant first, at most 10 bytes).
// A key's value is the sum of the outputs along its path plus the final output of
// the node where it ends; the builder pushes outputs towards the root, so keys
// sharing a prefix share its output.
//
// Sizes on 104k English words: about 3 bytes per one-transition node and 4 per
// transition of a general node, most of it the target deltas; hence varints there.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace halvex::common::fst_node {

static_assert(std::endian::native == std::endian::little, "the node reader assumes little-endian");

inline constexpr std::uint8_t kMagic[4] = {'h', 'x', 'f', 't'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kFooterSize = 20;

inline constexpr std::uint8_t kFinal = 0x80;
inline constexpr std::uint8_t kOne = 0x40;
inline constexpr std::uint8_t kOneHasOut = 0x20;
inline constexpr std::uint8_t kOneStop = 0x10;
inline constexpr std::uint8_t kHasFinalOut = 0x20;
inline constexpr std::uint8_t kNoTrans = 0x01;
// Labels of one-transition nodes that fit in the flag byte: the most frequent
// letters of lower-cased words.
inline constexpr char kCommonLabels[16] = "aeinorstlhucdgm";

inline std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), p, n));
}

inline std::uint8_t common_label_code(std::uint8_t label) {
  for (std::uint8_t i = 0; i < 15; ++i) {
    if (static_cast<std::uint8_t>(kCommonLabels[i]) == label) return i + 1;
  }
  return 0;
}

// Reads a field of w bytes (0..8) of a validated node. Reading 8 bytes stays in
// the buffer: a field lies in the node area and at least 8 bytes follow it (the
// footer, or the builder's padding).
inline std::uint64_t read_le(const std::uint8_t* p, unsigned w) {
  if (w == 0) return 0;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return w == 8 ? v : v & ((std::uint64_t{1} << (8 * w)) - 1);
}

inline std::uint64_t read_varint(const std::uint8_t*& p) {
  std::uint64_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7f;
  for (unsigned shift = 7;; shift += 7) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

inline void skip_varint(const std::uint8_t*& p) {
  while (*p++ & 0x80) {
  }
}

struct Trans {
  std::uint8_t label = 0;
  std::uint64_t target = 0;
  std::uint64_t out = 0;
};

// A decoded node of validated bytes.
struct Node {
  std::uint64_t addr = 0;
  bool final = true;
  bool one = false;
  std::uint8_t ow = 0;
  std::uint32_t n = 0;
  std::uint64_t final_out = 0;
  Trans single;  // the one-transition form
  const std::uint8_t* labels = nullptr;
  const std::uint8_t* outs = nullptr;
  const std::uint8_t* targets = nullptr;  // n varints

  std::uint8_t label(std::uint32_t i) const { return one ? single.label : labels[i]; }
  std::uint64_t out(std::uint32_t i) const {
    return one ? single.out : read_le(outs + std::size_t{i} * ow, ow);
  }
  // Decodes the target varint at p and moves p past it.
  std::uint64_t target_at(const std::uint8_t*& p) const {
    std::uint64_t d = read_varint(p);
    return d == 0 ? 0 : addr - d;
  }
  // Start of the target varint of transition i (general form).
  const std::uint8_t* target_ptr(std::uint32_t i) const {
    const std::uint8_t* p = targets;
    for (; i > 0; --i) skip_varint(p);
    return p;
  }
  Trans at(std::uint32_t i) const {
    if (one) return single;
    const std::uint8_t* p = target_ptr(i);
    return {labels[i], target_at(p), out(i)};
  }

  // Index of the transition labelled b, or n.
  std::uint32_t find(std::uint8_t b) const {
    if (one) return single.label == b ? 0 : 1;
    if (n <= 8) {
      for (std::uint32_t i = 0; i < n; ++i) {
        if (labels[i] >= b) return labels[i] == b ? i : n;
      }
      return n;
    }
    const std::uint8_t* it = std::lower_bound(labels, labels + n, b);
    return (it != labels + n && *it == b) ? static_cast<std::uint32_t>(it - labels) : n;
  }

  // Index of the first transition whose label is >= b, or n.
  std::uint32_t lower_bound(std::uint8_t b) const {
    if (one) return single.label >= b ? 0 : 1;
    return static_cast<std::uint32_t>(std::lower_bound(labels, labels + n, b) - labels);
  }
};

inline Node decode(const std::uint8_t* data, std::uint64_t addr) {
  Node nd;
  nd.addr = addr;
  if (addr == 0) return nd;  // STOP
  const std::uint8_t* p = data + addr;
  const std::uint8_t h = *p++;
  nd.final = (h & kFinal) != 0;
  if (h & kOne) {
    nd.one = true;
    nd.n = 1;
    const std::uint8_t code = h & 0x0f;
    nd.single.label = code ? static_cast<std::uint8_t>(kCommonLabels[code - 1]) : *p++;
    nd.single.target = (h & kOneStop) ? 0 : addr - read_varint(p);
    nd.single.out = (h & kOneHasOut) ? read_varint(p) : 0;
    return nd;
  }
  if (!(h & kNoTrans)) {
    nd.n = std::uint32_t{p[0]} + 1;
    nd.ow = p[1];
    p += 2;
  }
  if (h & kHasFinalOut) nd.final_out = read_varint(p);
  nd.labels = p;
  nd.outs = p + nd.n;
  nd.targets = nd.outs + std::size_t{nd.n} * nd.ow;
  return nd;
}

}  // namespace halvex::common::fst_node
