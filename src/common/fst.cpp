// Fst: builder (incremental minimisation over sorted keys), validating loader,
// lookup and key streams.
//
// Serialized form (integers little-endian):
//   header  8 bytes: magic "hxft", version 1, three zero bytes.
//   nodes   from offset 8 up to the footer, packed. A node's address is the offset
//           of its first byte. Children are written before their parents, so every
//           transition leads to a smaller address and the graph cannot cycle.
//           Address 0 names the implicit final node without transitions (STOP),
//           the end of most keys; it is never stored.
//   footer  20 bytes: key count u64, root address u64, CRC-32 (zlib) u32 of every
//           byte before it.
// A node starts with a flag byte H. Bit 7: the node is final. Bit 6: one-transition
// form.
//   One-transition form (bits 0..3 zero). Bit 5: the transition has an output;
//   bit 4: its target is STOP. Then the label byte, the target delta as a varint
//   (absent for STOP) and the output as a varint (when bit 5). Final output 0.
//   General form (bits 1..4 zero). Bit 5: the node has a final output; bit 0: the
//   node has no transitions. Unless bit 0: a count byte (n - 1, n in 1..256) and a
//   widths byte (low nibble: target width tw, high nibble: output width ow, each
//   0..8). Then the final output as a varint (when bit 5). Unless bit 0: n labels
//   in strictly increasing order, n target deltas of tw bytes, n outputs of ow bytes.
// A target delta d is 0 for STOP, else the target is the node's address minus d.
// Varints are LEB128 (7 bits a byte, least significant first, at most 10 bytes).
// A key's value is the sum of the outputs along its path plus the final output of
// the node where it ends; outputs are pushed towards the root when building, so
// keys sharing a prefix share its output.
#include "common/fst.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace halvex::common {
namespace {

static_assert(std::endian::native == std::endian::little, "the node reader assumes little-endian");

constexpr std::uint8_t kMagic[4] = {'h', 'x', 'f', 't'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kFooterSize = 20;

constexpr std::uint8_t kFinal = 0x80;
constexpr std::uint8_t kOne = 0x40;
constexpr std::uint8_t kOneHasOut = 0x20;
constexpr std::uint8_t kOneStop = 0x10;
constexpr std::uint8_t kHasFinalOut = 0x20;
constexpr std::uint8_t kNoTrans = 0x01;

// ---- decoding of validated nodes (no bounds checks) ----

// Reads a field of w bytes (0..8). Reading 8 bytes is safe: a field lies in the
// node area and the footer (20 bytes) follows it.
inline std::uint64_t read_le(const std::uint8_t* p, unsigned w) {
  if (w == 0) return 0;
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return w == 8 ? v : v & ((std::uint64_t{1} << (8 * w)) - 1);
}

inline std::uint64_t read_varint(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  unsigned shift = 0;
  while (true) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
    shift += 7;
  }
}

struct Trans {
  std::uint8_t label;
  std::uint64_t target;
  std::uint64_t out;
};

struct Node {
  std::uint64_t addr = 0;
  bool final = true;
  bool one = false;
  std::uint8_t tw = 0;
  std::uint8_t ow = 0;
  std::uint32_t n = 0;
  std::uint64_t final_out = 0;
  Trans single{};  // one-transition form
  const std::uint8_t* labels = nullptr;
  const std::uint8_t* targets = nullptr;
  const std::uint8_t* outs = nullptr;

  Trans at(std::uint32_t i) const {
    if (one) return single;
    std::uint64_t d = read_le(targets + std::size_t{i} * tw, tw);
    return {labels[i], d == 0 ? 0 : addr - d, read_le(outs + std::size_t{i} * ow, ow)};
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
  std::uint8_t h = *p++;
  nd.final = (h & kFinal) != 0;
  if (h & kOne) {
    nd.one = true;
    nd.n = 1;
    nd.single.label = *p++;
    nd.single.target = (h & kOneStop) ? 0 : addr - read_varint(p);
    nd.single.out = (h & kOneHasOut) ? read_varint(p) : 0;
    return nd;
  }
  if (!(h & kNoTrans)) {
    nd.n = std::uint32_t{p[0]} + 1;
    nd.tw = p[1] & 0x0f;
    nd.ow = p[1] >> 4;
    p += 2;
  }
  if (h & kHasFinalOut) nd.final_out = read_varint(p);
  nd.labels = p;
  nd.targets = p + nd.n;
  nd.outs = nd.targets + std::size_t{nd.n} * nd.tw;
  return nd;
}

// ---- writing ----

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned w) {
  for (unsigned i = 0; i < w; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

unsigned byte_width(std::uint64_t v) { return v == 0 ? 0 : (std::bit_width(v) + 7) / 8; }

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), p, n));
}

void put_header(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.insert(out.end(), 3, 0);
}

void put_footer(std::vector<std::uint8_t>& out, std::uint64_t key_count, std::uint64_t root) {
  put_le(out, key_count, 8);
  put_le(out, root, 8);
  put_le(out, crc_of(out.data(), out.size()), 4);
}

std::string printable(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  std::size_t n = std::min<std::size_t>(key.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      s += "\\x";
      s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 15]);
    }
  }
  if (key.size() > n) s += "...";
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fst

Fst::Fst() {
  put_header(bytes_);
  bytes_.push_back(kNoTrans);
  put_footer(bytes_, 0, kHeaderSize);
  root_ = kHeaderSize;
}

Fst::Fst(std::vector<std::uint8_t> bytes, std::uint64_t root, std::uint64_t key_count,
         std::uint64_t max_key_len)
    : bytes_(std::move(bytes)), root_(root), key_count_(key_count), max_key_len_(max_key_len) {}

namespace {

// Bounds-checked reader for validation.
struct Reader {
  const std::uint8_t* data;
  std::uint64_t pos;
  std::uint64_t end;

  bool byte(std::uint8_t& b) {
    if (pos >= end) return false;
    b = data[pos++];
    return true;
  }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (unsigned i = 0; i < 10; ++i) {
      std::uint8_t b;
      if (!byte(b)) return false;
      if (i == 9 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool skip(std::uint64_t n) {
    if (end - pos < n) return false;
    pos += n;
    return true;
  }
};

std::unexpected<Error> corrupt(std::string detail) {
  return fail(ErrorKind::InvalidData, "invalid fst: " + std::move(detail));
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

}  // namespace

Result<Fst> Fst::from_bytes(std::vector<std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  if (size < kHeaderSize + kFooterSize) {
    return corrupt("expected at least " + std::to_string(kHeaderSize + kFooterSize) +
                   " bytes, found " + std::to_string(size));
  }
  const std::uint8_t* d = bytes.data();
  if (std::memcmp(d, kMagic, 4) != 0) return corrupt("bad magic");
  if (d[4] != kVersion) {
    return corrupt("unsupported version " + std::to_string(d[4]) + ", expected " +
                   std::to_string(kVersion));
  }
  if (d[5] != 0 || d[6] != 0 || d[7] != 0) return corrupt("reserved header bytes are not zero");
  const std::uint64_t end = size - kFooterSize;
  std::uint64_t key_count, root;
  std::uint32_t stored_crc;
  std::memcpy(&key_count, d + end, 8);
  std::memcpy(&root, d + end + 8, 8);
  std::memcpy(&stored_crc, d + end + 16, 4);
  std::uint32_t crc = crc_of(d, size - 4);
  if (crc != stored_crc) {
    return corrupt("checksum mismatch: stored " + std::to_string(stored_crc) + ", computed " +
                   std::to_string(crc));
  }

  // One pass over the packed nodes. Targets lie below the node, so they have been
  // seen already: their key counts and depths are known.
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> counts;  // keys reachable from the node (saturating)
  std::vector<std::uint64_t> depths;  // longest key from the node
  Reader r{d, kHeaderSize, end};
  auto node_error = [](std::uint64_t at, const char* what) {
    return corrupt("node at offset " + std::to_string(at) + ": " + what);
  };
  // Resolves a target delta to (count, depth); false when it names no node.
  auto resolve = [&](std::uint64_t at, std::uint64_t delta, std::uint64_t& count,
                     std::uint64_t& depth) {
    if (delta == 0) {
      count = 1;
      depth = 0;
      return true;
    }
    if (delta > at - kHeaderSize) return false;
    std::uint64_t target = at - delta;
    auto it = std::lower_bound(starts.begin(), starts.end(), target);
    if (it == starts.end() || *it != target) return false;
    std::size_t idx = static_cast<std::size_t>(it - starts.begin());
    count = counts[idx];
    depth = depths[idx];
    return count > 0;
  };
  while (r.pos < end) {
    const std::uint64_t at = r.pos;
    std::uint8_t h;
    r.byte(h);
    const bool final = (h & kFinal) != 0;
    std::uint64_t count = final ? 1 : 0;
    std::uint64_t depth = 0;
    std::uint64_t tc, td;
    if (h & kOne) {
      if (h & 0x0f) return node_error(at, "reserved flag bits set");
      std::uint8_t label;
      std::uint64_t delta = 0, out;
      if (!r.byte(label)) return node_error(at, "truncated");
      if (!(h & kOneStop)) {
        if (!r.varint(delta)) return node_error(at, "truncated or overlong target");
        if (delta == 0) return node_error(at, "zero target delta");
      }
      if ((h & kOneHasOut) && !r.varint(out)) return node_error(at, "truncated or overlong output");
      if (!resolve(at, delta, tc, td)) return node_error(at, "transition to no node");
      count = sat_add(count, tc);
      depth = td + 1;
    } else {
      if (h & 0x1e) return node_error(at, "reserved flag bits set");
      std::uint32_t n = 0;
      unsigned tw = 0, ow = 0;
      if (!(h & kNoTrans)) {
        std::uint8_t c, w;
        if (!r.byte(c) || !r.byte(w)) return node_error(at, "truncated");
        n = std::uint32_t{c} + 1;
        tw = w & 0x0f;
        ow = w >> 4;
        if (tw > 8 || ow > 8) return node_error(at, "field width above 8");
      }
      std::uint64_t final_out;
      if (h & kHasFinalOut) {
        if (!final) return node_error(at, "final output on a non-final node");
        if (!r.varint(final_out)) return node_error(at, "truncated or overlong final output");
      }
      const std::uint64_t labels = r.pos;
      if (!r.skip(std::uint64_t{n} * (1 + tw + ow))) return node_error(at, "truncated");
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0 && d[labels + i] <= d[labels + i - 1]) {
          return node_error(at, "labels not in increasing order");
        }
        std::uint64_t delta = 0;
        for (unsigned k = 0; k < tw; ++k) {
          delta |= std::uint64_t{d[labels + n + std::uint64_t{i} * tw + k]} << (8 * k);
        }
        if (!resolve(at, delta, tc, td)) return node_error(at, "transition to no node");
        count = sat_add(count, tc);
        depth = std::max(depth, td + 1);
      }
    }
    starts.push_back(at);
    counts.push_back(count);
    depths.push_back(depth);
  }

  std::uint64_t root_count, root_depth;
  if (root == 0) {
    if (!starts.empty()) return corrupt("root is the stop node but nodes are stored");
    root_count = 1;
    root_depth = 0;
  } else {
    auto it = std::lower_bound(starts.begin(), starts.end(), root);
    if (it == starts.end() || *it != root) return corrupt("root address names no node");
    std::size_t idx = static_cast<std::size_t>(it - starts.begin());
    root_count = counts[idx];
    root_depth = depths[idx];
    // A root without keys is the empty map: a lone node without transitions.
    if (root_count == 0 && (starts.size() != 1 || d[root] != kNoTrans)) {
      return corrupt("root leads to no key");
    }
  }
  if (root_count == UINT64_MAX || root_count != key_count) {
    return corrupt("key count " + std::to_string(key_count) + " does not match the " +
                   std::to_string(root_count) + " keys of the nodes");
  }
  return Fst(std::move(bytes), root, key_count, root_depth);
}

std::optional<std::uint64_t> Fst::get(std::string_view key) const {
  const std::uint8_t* data = bytes_.data();
  std::uint64_t addr = root_;
  std::uint64_t out = 0;
  for (char c : key) {
    Node nd = decode(data, addr);
    std::uint32_t i = nd.find(static_cast<std::uint8_t>(c));
    if (i >= nd.n) return std::nullopt;
    Trans t = nd.at(i);
    out += t.out;
    addr = t.target;
  }
  Node nd = decode(data, addr);
  if (!nd.final) return std::nullopt;
  return out + nd.final_out;
}

FstStream Fst::make_stream() const {
  FstStream s;
  s.data_ = bytes_.data();
  s.stack_.reserve(max_key_len_ + 1);
  s.key_.reserve(max_key_len_);
  return s;
}

FstStream Fst::prefix(std::string_view prefix) const {
  FstStream s;
  if (prefix.size() > max_key_len_) {
    s.done_ = true;
    return s;
  }
  const std::uint8_t* data = bytes_.data();
  std::uint64_t addr = root_;
  std::uint64_t out = 0;
  for (char c : prefix) {
    Node nd = decode(data, addr);
    std::uint32_t i = nd.find(static_cast<std::uint8_t>(c));
    if (i >= nd.n) {
      s.done_ = true;
      return s;
    }
    Trans t = nd.at(i);
    out += t.out;
    addr = t.target;
  }
  s = make_stream();
  s.key_.assign(prefix);
  s.base_len_ = prefix.size();
  s.stack_.push_back({addr, out, 0, false});
  return s;
}

FstStream Fst::range(FstBound lo, FstBound hi) const {
  FstStream s = make_stream();
  s.hi_kind_ = hi.kind;
  if (hi.kind != FstBound::Kind::Unbounded) s.hi_.assign(hi.key);
  s.stack_.push_back({root_, 0, 0, false});
  if (lo.kind == FstBound::Kind::Unbounded) return s;

  // Position the stream on the first key >= lo: along lo's path every node's own
  // key is a proper prefix of lo (smaller) and transitions below lo's byte are
  // skipped.
  const std::uint8_t* data = bytes_.data();
  for (char c : lo.key) {
    FstStream::Frame& f = s.stack_.back();
    f.final_done = true;
    Node nd = decode(data, f.addr);
    auto b = static_cast<std::uint8_t>(c);
    std::uint32_t i = nd.lower_bound(b);
    if (i >= nd.n) {
      f.next = nd.n;
      return s;
    }
    Trans t = nd.at(i);
    if (t.label != b) {
      f.next = i;
      return s;
    }
    f.next = i + 1;
    std::uint64_t out = f.out + t.out;
    s.key_.push_back(c);
    s.stack_.push_back({t.target, out, 0, false});
  }
  s.stack_.back().final_done = lo.kind == FstBound::Kind::Excluded;
  return s;
}

// ---------------------------------------------------------------------------
// FstStream

bool FstStream::next() {
  if (done_) return false;
  while (!stack_.empty()) {
    const std::size_t k = stack_.size() - 1;
    Frame& f = stack_[k];
    Node nd = decode(data_, f.addr);
    if (!f.final_done) {
      f.final_done = true;
      if (nd.final) {
        key_.resize(base_len_ + k);
        value_ = f.out + nd.final_out;
        if (hi_kind_ != FstBound::Kind::Unbounded) {
          int c = std::string_view(key_).compare(hi_);
          if (c > 0 || (c == 0 && hi_kind_ == FstBound::Kind::Excluded)) break;
        }
        return true;
      }
    }
    if (f.next < nd.n) {
      Trans t = nd.at(f.next);
      ++f.next;
      const std::uint64_t out = f.out + t.out;
      key_.resize(base_len_ + k);
      key_.push_back(static_cast<char>(t.label));
      stack_.push_back({t.target, out, 0, false});
      continue;
    }
    stack_.pop_back();
  }
  done_ = true;
  stack_.clear();
  return false;
}

// ---------------------------------------------------------------------------
// FstBuilder

namespace {

struct BuildTrans {
  std::uint8_t label;
  std::uint64_t out;
  std::uint64_t target;
};

// A node whose last transition may still change.
struct Level {
  bool final = false;
  std::uint64_t final_out = 0;
  std::vector<BuildTrans> trans;

  void reset() {
    final = false;
    final_out = 0;
    trans.clear();
  }
};

inline std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 32);
}

// Every compiled node by content, so equal nodes are stored once (minimality).
// Open addressing over canonical words kept in one arena.
class Registry {
 public:
  // Returns the address of an equal node, or 0.
  std::uint64_t find(const std::vector<std::uint64_t>& words, std::uint64_t hash) const {
    if (slots_.empty()) return 0;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.addr == 0) return 0;
      if (s.hash == hash && s.len == words.size() &&
          std::equal(words.begin(), words.end(), arena_.begin() + s.off)) {
        return s.addr;
      }
    }
  }

  void insert(const std::vector<std::uint64_t>& words, std::uint64_t hash, std::uint64_t addr) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Slot s{hash, addr, arena_.size(), static_cast<std::uint32_t>(words.size())};
    arena_.insert(arena_.end(), words.begin(), words.end());
    place(s);
    ++used_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t addr = 0;  // 0: empty
    std::size_t off = 0;
    std::uint32_t len = 0;
  };

  void place(const Slot& s) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots_[i].addr != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.addr != 0) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> arena_;
  std::size_t used_ = 0;
};

}  // namespace

struct FstBuilder::Impl {
  std::vector<std::uint8_t> bytes;
  std::vector<Level> levels;  // levels[d]: node at depth d on the last key's path
  std::string last;
  std::uint64_t count = 0;
  std::uint64_t max_len = 0;
  Registry registry;
  std::vector<std::uint64_t> words;  // scratch

  Impl() {
    put_header(bytes);
    levels.resize(1);
  }

  std::uint64_t compile(const Level& lv) {
    if (lv.final && lv.final_out == 0 && lv.trans.empty()) return 0;  // STOP
    words.clear();
    words.push_back((std::uint64_t{lv.trans.size()} << 1) | (lv.final ? 1 : 0));
    words.push_back(lv.final_out);
    std::uint64_t hash = mix(words[0], words[1]);
    for (const BuildTrans& t : lv.trans) {
      words.push_back(t.label | (t.target << 8));
      words.push_back(t.out);
      hash = mix(mix(hash, words[words.size() - 2]), t.out);
    }
    if (std::uint64_t found = registry.find(words, hash)) return found;
    std::uint64_t addr = write(lv);
    registry.insert(words, hash, addr);
    return addr;
  }

  std::uint64_t write(const Level& lv) {
    const std::uint64_t addr = bytes.size();
    const std::size_t n = lv.trans.size();
    const std::uint8_t fin = lv.final ? kFinal : 0;
    if (n == 1 && lv.final_out == 0) {
      const BuildTrans& t = lv.trans[0];
      bytes.push_back(fin | kOne | (t.out ? kOneHasOut : 0) | (t.target == 0 ? kOneStop : 0));
      bytes.push_back(t.label);
      if (t.target != 0) put_varint(bytes, addr - t.target);
      if (t.out) put_varint(bytes, t.out);
      return addr;
    }
    bytes.push_back(fin | (lv.final_out ? kHasFinalOut : 0) | (n == 0 ? kNoTrans : 0));
    unsigned tw = 0, ow = 0;
    if (n > 0) {
      for (const BuildTrans& t : lv.trans) {
        tw = std::max(tw, byte_width(t.target == 0 ? 0 : addr - t.target));
        ow = std::max(ow, byte_width(t.out));
      }
      bytes.push_back(static_cast<std::uint8_t>(n - 1));
      bytes.push_back(static_cast<std::uint8_t>((ow << 4) | tw));
    }
    if (lv.final_out) put_varint(bytes, lv.final_out);
    for (const BuildTrans& t : lv.trans) bytes.push_back(t.label);
    for (const BuildTrans& t : lv.trans) put_le(bytes, t.target == 0 ? 0 : addr - t.target, tw);
    for (const BuildTrans& t : lv.trans) put_le(bytes, t.out, ow);
    return addr;
  }

  // Compiles the nodes below depth `keep` on the last key's path.
  void freeze_to(std::size_t keep) {
    for (std::size_t d = last.size(); d > keep; --d) {
      levels[d - 1].trans.back().target = compile(levels[d]);
    }
  }
};

FstBuilder::FstBuilder() : impl_(std::make_unique<Impl>()) {}
FstBuilder::~FstBuilder() = default;
FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;

std::uint64_t FstBuilder::size() const { return impl_->count; }

Status FstBuilder::insert(std::string_view key, std::uint64_t value) {
  Impl& m = *impl_;
  if (m.count > 0 && !(std::string_view(m.last) < key)) {
    return fail(ErrorKind::InvalidData,
                std::string(std::string_view(m.last) == key ? "duplicate fst key \""
                                                            : "fst key out of order: \"") +
                    printable(key) + "\" after \"" + printable(m.last) + "\"");
  }
  std::size_t common = 0;
  const std::size_t lim = std::min(key.size(), m.last.size());
  while (common < lim && key[common] == m.last[common]) ++common;

  m.freeze_to(common);
  // Push outputs: each shared transition keeps what both keys have in common;
  // the rest moves one node down, onto all of that node's continuations.
  for (std::size_t i = 0; i < common; ++i) {
    BuildTrans& t = m.levels[i].trans.back();
    const std::uint64_t shared = std::min(t.out, value);
    const std::uint64_t rest = t.out - shared;
    t.out = shared;
    value -= shared;
    if (rest) {
      Level& below = m.levels[i + 1];
      for (BuildTrans& bt : below.trans) bt.out += rest;
      if (below.final) below.final_out += rest;
    }
  }
  if (m.levels.size() < key.size() + 1) m.levels.resize(key.size() + 1);
  if (key.size() == common) {
    // Only the empty key, as the first key, ends on the shared path.
    m.levels[common].final = true;
    m.levels[common].final_out = value;
  } else {
    m.levels[common].trans.push_back({static_cast<std::uint8_t>(key[common]), value, 0});
    for (std::size_t d = common + 1; d <= key.size(); ++d) {
      Level& lv = m.levels[d];
      lv.reset();
      if (d < key.size()) lv.trans.push_back({static_cast<std::uint8_t>(key[d]), 0, 0});
    }
    m.levels[key.size()].final = true;
  }
  m.last.assign(key);
  ++m.count;
  m.max_len = std::max<std::uint64_t>(m.max_len, key.size());
  return {};
}

Fst FstBuilder::finish() {
  Impl& m = *impl_;
  m.freeze_to(0);
  std::uint64_t root = m.compile(m.levels[0]);
  std::vector<std::uint8_t> bytes = std::move(m.bytes);
  put_footer(bytes, m.count, root);
  Fst fst(std::move(bytes), root, m.count, m.max_len);
  impl_ = std::make_unique<Impl>();
  return fst;
}

}  // namespace halvex::common
