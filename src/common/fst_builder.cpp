// FstBuilder: incremental construction of a minimal acyclic transducer from
// sorted keys.
//
// The nodes on the path of the last key stay open (one Level per depth). A new
// key shares a prefix with the last one; the open nodes below that prefix can no
// longer change, so they are frozen bottom-up: a node equal to one already
// written (same finality, final output and transitions) is replaced by it, else
// it is written. Equal suffixes therefore share nodes and the result is minimal
// for the outputs it carries. Outputs are pushed towards the root: a shared
// transition keeps the smaller of its output and the remaining value, and the
// excess moves one node down onto all of that node's continuations.
#include <algorithm>
#include <bit>
#include <utility>

#include "common/fst.hpp"
#include "common/fst_node.hpp"

namespace halvex::common {

using namespace fst_node;

namespace {

constexpr std::size_t kPadding = 8;  // zero bytes kept after the nodes for read_le

struct BuildTrans {
  std::uint8_t label;
  std::uint64_t out;
  std::uint64_t target;
};

// An open node: its last transition's target is still open.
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

unsigned byte_width(std::uint64_t v) { return (std::bit_width(v) + 7) / 8; }

inline std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 32);
}

std::uint64_t hash_level(const Level& lv) {
  std::uint64_t h = mix(lv.trans.size() * 2 + (lv.final ? 1 : 0), lv.final_out);
  for (const BuildTrans& t : lv.trans) h = mix(mix(h, t.label | (t.target << 8)), t.out);
  return h;
}

bool same_node(const Level& lv, const std::uint8_t* data, std::uint64_t addr) {
  const Node nd = decode(data, addr);
  if (nd.final != lv.final || nd.final_out != lv.final_out || nd.n != lv.trans.size()) {
    return false;
  }
  if (nd.one) {
    const BuildTrans& t = lv.trans[0];
    return nd.single.label == t.label && nd.single.target == t.target && nd.single.out == t.out;
  }
  const std::uint8_t* p = nd.targets;
  for (std::uint32_t i = 0; i < nd.n; ++i) {
    const BuildTrans& t = lv.trans[i];
    if (nd.labels[i] != t.label || nd.target_at(p) != t.target || nd.out(i) != t.out) {
      return false;
    }
  }
  return true;
}

// Every written node by content. Open addressing; a slot holds the node's hash
// and address, and candidates are compared against the written bytes, so the
// table costs 16 bytes a slot and nothing else.
class Registry {
 public:
  // The address of a written node equal to lv, or 0.
  std::uint64_t find(const Level& lv, std::uint64_t hash, const std::uint8_t* data) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.addr == 0) return 0;
      if (s.hash == hash && same_node(lv, data, s.addr)) return s.addr;
    }
  }

  void insert(std::uint64_t hash, std::uint64_t addr) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place({hash, addr});
    ++used_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t addr = 0;  // 0: empty
  };

  void place(const Slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = s.hash & mask;
    while (slots_[i].addr != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 4096 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.addr != 0) place(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

std::string printable(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  const std::size_t n = std::min<std::size_t>(key.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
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

struct FstBuilder::Impl {
  std::vector<std::uint8_t> bytes;  // header, nodes, kPadding zero bytes
  std::vector<Level> levels;        // levels[d]: open node at depth d
  std::string last;
  std::uint64_t count = 0;
  std::uint64_t max_len = 0;
  Registry registry;

  Impl() : bytes(kHeaderSize + kPadding, 0), levels(1) {
    std::copy(kMagic, kMagic + 4, bytes.begin());
    bytes[4] = kVersion;
  }

  std::uint64_t compile(const Level& lv) {
    if (lv.final && lv.final_out == 0 && lv.trans.empty()) return 0;  // STOP
    const std::uint64_t hash = hash_level(lv);
    if (std::uint64_t found = registry.find(lv, hash, bytes.data())) return found;
    bytes.resize(bytes.size() - kPadding);
    const std::uint64_t addr = write(lv);
    bytes.insert(bytes.end(), kPadding, 0);
    registry.insert(hash, addr);
    return addr;
  }

  std::uint64_t write(const Level& lv) {
    const std::uint64_t addr = bytes.size();
    const std::size_t n = lv.trans.size();
    const std::uint8_t fin = lv.final ? kFinal : 0;
    auto delta = [addr](const BuildTrans& t) { return t.target == 0 ? 0 : addr - t.target; };
    if (n == 1 && lv.final_out == 0) {
      const BuildTrans& t = lv.trans[0];
      const std::uint8_t code = common_label_code(t.label);
      bytes.push_back(fin | kOne | (t.out ? kOneHasOut : 0) | (t.target == 0 ? kOneStop : 0) |
                      code);
      if (code == 0) bytes.push_back(t.label);
      if (t.target != 0) put_varint(bytes, delta(t));
      if (t.out) put_varint(bytes, t.out);
      return addr;
    }
    bytes.push_back(fin | (lv.final_out ? kHasFinalOut : 0) | (n == 0 ? kNoTrans : 0));
    unsigned ow = 0;
    if (n > 0) {
      for (const BuildTrans& t : lv.trans) ow = std::max(ow, byte_width(t.out));
      bytes.push_back(static_cast<std::uint8_t>(n - 1));
      bytes.push_back(static_cast<std::uint8_t>(ow));
    }
    if (lv.final_out) put_varint(bytes, lv.final_out);
    for (const BuildTrans& t : lv.trans) bytes.push_back(t.label);
    for (const BuildTrans& t : lv.trans) put_le(bytes, t.out, ow);
    for (const BuildTrans& t : lv.trans) put_varint(bytes, delta(t));
    return addr;
  }

  // Freezes the open nodes deeper than `keep`.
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
  const std::string_view last = m.last;
  if (m.count > 0 && !(last < key)) {
    return fail(ErrorKind::InvalidData,
                std::string(last == key ? "duplicate fst key \"" : "fst key out of order: \"") +
                    printable(key) + "\" after \"" + printable(last) + "\"");
  }
  std::size_t common = 0;
  const std::size_t lim = std::min(key.size(), last.size());
  while (common < lim && key[common] == last[common]) ++common;

  m.freeze_to(common);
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
  const std::uint64_t root = m.compile(m.levels[0]);
  std::vector<std::uint8_t> bytes = std::move(m.bytes);
  bytes.resize(bytes.size() - kPadding);
  put_le(bytes, m.count, 8);
  put_le(bytes, root, 8);
  put_le(bytes, crc_of(bytes.data(), bytes.size()), 4);
  Fst fst(std::move(bytes), root, m.count, m.max_len);
  impl_ = std::make_unique<Impl>();
  return fst;
}

}  // namespace halvex::common
