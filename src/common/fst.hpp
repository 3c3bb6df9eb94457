// Fst: an immutable ordered map from byte strings to u64, stored as a minimal
// acyclic finite-state transducer, with its builder and key streams.
//
// The map lives in one byte buffer (the serialized form, see fst_node.hpp) and
// is read in place: a loaded map is the bytes of the file, validated once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvex::common {

class Fst;

// A key and its value.
struct FstEntry {
  std::string key;
  std::uint64_t value = 0;
  bool operator==(const FstEntry&) const = default;
};

// One end of a key range.
struct FstBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::string_view key;

  static FstBound unbounded() { return {}; }
  static FstBound included(std::string_view k) { return {Kind::Included, k}; }
  static FstBound excluded(std::string_view k) { return {Kind::Excluded, k}; }
};

// A lazy stream of (key, value) pairs in ascending byte order of the keys.
// Each next() does work proportional to the key length, so a caller may stop
// at any point. The stream reads the Fst it came from: that Fst must outlive it
// and must not be moved from while the stream is in use.
class FstStream {
 public:
  FstStream() = default;

  // Advances to the next pair; false when the stream is exhausted.
  bool next();
  // The current pair; valid after next() returned true, until the next call.
  std::string_view key() const { return key_; }
  std::uint64_t value() const { return value_; }

 private:
  friend class Fst;

  struct Frame {
    std::uint64_t addr = 0;
    std::uint64_t out = 0;   // output gathered on the way to this node
    std::uint64_t tpos = 0;  // offset of the next target varint; 0 before the first
    std::uint32_t next = 0;  // next transition to follow
    bool final_done = false;
  };

  const std::uint8_t* data_ = nullptr;
  std::vector<Frame> stack_;
  std::string key_;
  std::size_t base_len_ = 0;  // key bytes below the first frame (prefix streams)
  std::uint64_t value_ = 0;
  FstBound::Kind hi_kind_ = FstBound::Kind::Unbounded;
  std::string hi_;
  bool done_ = false;
};

// Immutable once built or loaded: every const member may be called from any
// thread without locking.
class Fst {
 public:
  // The empty map.
  Fst();
  Fst(const Fst&) = default;
  Fst& operator=(const Fst&) = default;
  // A moved-from Fst answers as an empty map and has no bytes.
  Fst(Fst&& other) noexcept;
  Fst& operator=(Fst&& other) noexcept;

  // Opens serialized bytes (as written by FstBuilder, e.g. loaded from disk).
  // The whole buffer is checked first (checksum, every node, every transition
  // target, no cycle, key count), in time linear in its size; corrupt input
  // gives ErrorKind::InvalidData. A map that opens never reads outside its bytes.
  static Result<Fst> from_bytes(std::vector<std::uint8_t> bytes);

  // The value of `key`, or nothing.
  std::optional<std::uint64_t> get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }

  // Every key starting with `prefix`, in key order.
  FstStream prefix(std::string_view prefix) const;
  // Every key between the bounds, in key order.
  FstStream range(FstBound lo, FstBound hi) const;
  // Every key.
  FstStream stream() const { return range(FstBound::unbounded(), FstBound::unbounded()); }

  // The `n` keys starting with `prefix` of greatest value, greatest first; of equal values
  // the earlier key. A prefix with many keys is answered from a memo after its first walk
  // (the map never changes; copies share the memo).
  std::vector<FstEntry> top_values(std::string_view prefix, std::size_t n) const;
  // The same answer, shared with the memo instead of copied out of it.
  std::shared_ptr<const std::vector<FstEntry>> shared_top_values(std::string_view prefix,
                                                                 std::size_t n) const;

  std::uint64_t size() const { return key_count_; }
  bool empty() const { return key_count_ == 0; }
  // Length of the longest key.
  std::uint64_t max_key_len() const { return max_key_len_; }

  // The serialized form; what from_bytes accepts.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  friend class FstBuilder;
  Fst(std::vector<std::uint8_t> bytes, std::uint64_t root, std::uint64_t key_count,
      std::uint64_t max_key_len);
  FstStream make_stream() const;

  struct TopMemo;

  std::vector<std::uint8_t> bytes_;
  std::uint64_t root_ = 0;
  std::uint64_t key_count_ = 0;
  std::uint64_t max_key_len_ = 0;
  std::shared_ptr<TopMemo> memo_;
};

// Builds an Fst from keys given in strictly increasing byte order, in one pass.
// Memory is proportional to the finished map plus its longest key.
class FstBuilder {
 public:
  FstBuilder();
  ~FstBuilder();
  FstBuilder(FstBuilder&&) noexcept;
  FstBuilder& operator=(FstBuilder&&) noexcept;

  // Adds a pair. A key not greater than the previous one is refused with
  // ErrorKind::InvalidData and leaves the builder as it was.
  Status insert(std::string_view key, std::uint64_t value);

  // Number of pairs inserted so far.
  std::uint64_t size() const;

  // Finishes the map; the builder is left empty.
  Fst finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvex::common
