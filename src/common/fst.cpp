// Fst: validating loader, lookup and key streams. The byte format is described
// in fst_node.hpp; the builder is in fst_builder.cpp.
#include "common/fst.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/fst_node.hpp"

namespace halvex::common {

using namespace fst_node;

Fst::Fst() : Fst(FstBuilder().finish()) {}

// Answers of top_values whose walk met many keys, by `n` and prefix.
struct Fst::TopMemo {
  // Walks over fewer keys are cheap enough to repeat.
  static constexpr std::size_t kMinKeysWalked = 128;
  // Keys kept over all answers; later answers are not kept.
  static constexpr std::size_t kMaxKeysKept = 1 << 14;

  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<FstEntry>>> answers;
  std::size_t keys_kept = 0;

  static std::string slot(std::string_view prefix, std::size_t n) {
    std::string s(sizeof n, '\0');
    std::memcpy(s.data(), &n, sizeof n);
    s.append(prefix);
    return s;
  }
};

Fst::Fst(Fst&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      root_(std::exchange(other.root_, 0)),
      key_count_(std::exchange(other.key_count_, 0)),
      max_key_len_(std::exchange(other.max_key_len_, 0)),
      memo_(std::exchange(other.memo_, nullptr)) {}

Fst& Fst::operator=(Fst&& other) noexcept {
  if (this != &other) {
    bytes_ = std::exchange(other.bytes_, {});
    root_ = std::exchange(other.root_, 0);
    key_count_ = std::exchange(other.key_count_, 0);
    max_key_len_ = std::exchange(other.max_key_len_, 0);
    memo_ = std::exchange(other.memo_, nullptr);
  }
  return *this;
}

Fst::Fst(std::vector<std::uint8_t> bytes, std::uint64_t root, std::uint64_t key_count,
         std::uint64_t max_key_len)
    : bytes_(std::move(bytes)),
      root_(root),
      key_count_(key_count),
      max_key_len_(max_key_len),
      memo_(std::make_shared<TopMemo>()) {}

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

// What validation learns of each node, by address. Nodes are added in address
// order; a bitmap of node starts with a rank per 64-bit word finds a node's
// entry in constant time (a binary search over the starts took 40 ns a
// transition, most of a load).
class NodeTable {
 public:
  explicit NodeTable(std::uint64_t size) : bits_((size + 63) / 64, 0), rank_(bits_.size(), 0) {}

  void add(std::uint64_t addr, std::uint64_t count, std::uint64_t depth) {
    const std::uint64_t w = addr >> 6;
    while (filled_ <= w) rank_[filled_++] = info_.size();
    bits_[w] |= std::uint64_t{1} << (addr & 63);
    info_.push_back({count, depth});
  }
  std::size_t size() const { return info_.size(); }
  // Key count and longest key from the node at addr; false when no node starts there.
  bool lookup(std::uint64_t addr, std::uint64_t& count, std::uint64_t& depth) const {
    const std::uint64_t w = addr >> 6;
    const std::uint64_t bit = std::uint64_t{1} << (addr & 63);
    if (w >= filled_ || !(bits_[w] & bit)) return false;
    const Info& i = info_[rank_[w] + static_cast<std::size_t>(std::popcount(bits_[w] & (bit - 1)))];
    count = i.count;
    depth = i.depth;
    return true;
  }

 private:
  struct Info {
    std::uint64_t count;  // keys reachable from the node, saturating
    std::uint64_t depth;  // longest key from the node
  };
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> rank_;  // nodes before each word
  std::uint64_t filled_ = 0;         // words whose rank is set
  std::vector<Info> info_;
};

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
  const std::uint32_t crc = crc_of(d, size - 4);
  if (crc != stored_crc) {
    return corrupt("checksum mismatch: stored " + std::to_string(stored_crc) + ", computed " +
                   std::to_string(crc));
  }

  // One pass over the packed nodes. A transition must lead to a smaller address
  // where a node starts that reaches a key, so targets are known when met, the
  // graph has no cycle and no walk enters a dead end.
  NodeTable nodes(size);
  Reader r{d, kHeaderSize, end};
  std::uint64_t at = 0;
  auto node_error = [&at](const char* what) {
    return corrupt("node at offset " + std::to_string(at) + ": " + what);
  };
  std::uint64_t count = 0, depth = 0;
  // Adds the target with this delta to the node's totals; false when it is no
  // node or leads to no key.
  auto follow = [&](std::uint64_t delta) {
    std::uint64_t c = 1, dp = 0;  // STOP
    if (delta != 0) {
      if (delta > at - kHeaderSize || !nodes.lookup(at - delta, c, dp) || c == 0) return false;
    }
    count = sat_add(count, c);
    depth = std::max(depth, dp + 1);
    return true;
  };
  while (r.pos < end) {
    at = r.pos;
    std::uint8_t h;
    r.byte(h);
    count = (h & kFinal) ? 1 : 0;
    depth = 0;
    if (h & kOne) {
      std::uint8_t label;
      std::uint64_t delta = 0, out;
      if (!(h & 0x0f) && !r.byte(label)) return node_error("truncated");
      if (!(h & kOneStop)) {
        if (!r.varint(delta)) return node_error("truncated or overlong target");
        if (delta == 0) return node_error("zero target delta");
      }
      if ((h & kOneHasOut) && !r.varint(out)) return node_error("truncated or overlong output");
      if (!follow(delta)) return node_error("transition to no node");
    } else {
      if (h & 0x1e) return node_error("reserved flag bits set");
      std::uint32_t n = 0;
      std::uint8_t ow = 0;
      if (!(h & kNoTrans)) {
        std::uint8_t c;
        if (!r.byte(c) || !r.byte(ow)) return node_error("truncated");
        n = std::uint32_t{c} + 1;
        if (ow > 8) return node_error("output width above 8");
      }
      if (h & kHasFinalOut) {
        std::uint64_t final_out;
        if (!(h & kFinal)) return node_error("final output on a non-final node");
        if (!r.varint(final_out)) return node_error("truncated or overlong final output");
      }
      const std::uint64_t labels = r.pos;
      if (!r.skip(std::uint64_t{n} * (1 + ow))) return node_error("truncated");
      for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0 && d[labels + i] <= d[labels + i - 1]) {
          return node_error("labels not in increasing order");
        }
        std::uint64_t delta;
        if (!r.varint(delta)) return node_error("truncated or overlong target");
        if (!follow(delta)) return node_error("transition to no node");
      }
    }
    nodes.add(at, count, depth);
  }

  std::uint64_t root_count = 1, root_depth = 0;  // STOP: the map of the empty key
  if (root == 0) {
    if (nodes.size() != 0) return corrupt("root is the stop node but nodes are stored");
  } else {
    if (!nodes.lookup(root, root_count, root_depth)) return corrupt("root address names no node");
    // A root without keys is the empty map: a lone node without transitions.
    if (root_count == 0 && (nodes.size() != 1 || d[root] != kNoTrans)) {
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
  if (bytes_.empty()) return std::nullopt;  // moved from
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
  // Room for ordinary keys up front; one very long key must not make every
  // stream allocate its length.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(max_key_len_, 64));
  s.stack_.reserve(room + 1);
  s.key_.reserve(room);
  return s;
}

FstStream Fst::prefix(std::string_view prefix) const {
  FstStream s;
  s.done_ = true;
  if (bytes_.empty() || prefix.size() > max_key_len_) return s;
  const std::uint8_t* data = bytes_.data();
  std::uint64_t addr = root_;
  std::uint64_t out = 0;
  for (char c : prefix) {
    Node nd = decode(data, addr);
    std::uint32_t i = nd.find(static_cast<std::uint8_t>(c));
    if (i >= nd.n) return s;
    Trans t = nd.at(i);
    out += t.out;
    addr = t.target;
  }
  s = make_stream();
  s.key_.assign(prefix);
  s.base_len_ = prefix.size();
  s.stack_.push_back({addr, out, 0, 0, false});
  return s;
}

FstStream Fst::range(FstBound lo, FstBound hi) const {
  FstStream s = make_stream();
  if (bytes_.empty()) {  // moved from
    s.done_ = true;
    return s;
  }
  s.hi_kind_ = hi.kind;
  if (hi.kind != FstBound::Kind::Unbounded) s.hi_.assign(hi.key);
  s.stack_.push_back({root_, 0, 0, 0, false});
  if (lo.kind == FstBound::Kind::Unbounded) return s;

  // Position the stream on the first key >= lo: along lo's path every node's own
  // key is a proper prefix of lo (smaller), and transitions below lo's byte are
  // skipped.
  const std::uint8_t* data = bytes_.data();
  for (char c : lo.key) {
    FstStream::Frame& f = s.stack_.back();
    f.final_done = true;
    Node nd = decode(data, f.addr);
    const auto b = static_cast<std::uint8_t>(c);
    const std::uint32_t i = nd.lower_bound(b);
    f.next = i;
    if (i >= nd.n) return s;
    const std::uint8_t* p = nd.one ? nullptr : nd.target_ptr(i);
    if (nd.label(i) != b) {
      if (p) f.tpos = static_cast<std::uint64_t>(p - data);
      return s;
    }
    const std::uint64_t target = nd.one ? nd.single.target : nd.target_at(p);
    if (p) f.tpos = static_cast<std::uint64_t>(p - data);
    f.next = i + 1;
    const std::uint64_t out = f.out + nd.out(i);
    s.key_.push_back(c);
    s.stack_.push_back({target, out, 0, 0, false});
  }
  s.stack_.back().final_done = lo.kind == FstBound::Kind::Excluded;
  return s;
}

std::vector<FstEntry> Fst::top_values(std::string_view prefix, std::size_t n) const {
  return *shared_top_values(prefix, n);
}

std::shared_ptr<const std::vector<FstEntry>> Fst::shared_top_values(std::string_view prefix,
                                                                    std::size_t n) const {
  static const auto kNone = std::make_shared<const std::vector<FstEntry>>();
  if (n == 0 || bytes_.empty() || prefix.size() > max_key_len_) return kNone;
  const std::string slot = memo_ ? TopMemo::slot(prefix, n) : std::string();
  if (memo_) {
    std::shared_lock lock(memo_->mu);
    if (const auto it = memo_->answers.find(slot); it != memo_->answers.end()) return it->second;
  }
  const std::uint8_t* data = bytes_.data();
  std::uint64_t addr = root_;
  std::uint64_t out = 0;
  for (char c : prefix) {
    const Node nd = decode(data, addr);
    const std::uint32_t i = nd.find(static_cast<std::uint8_t>(c));
    if (i >= nd.n) return kNone;
    const Trans t = nd.at(i);
    out += t.out;
    addr = t.target;
  }

  // Kept keys with the order they were met in. Once `n` are kept, a key displaces the least
  // kept one (of equal values the latest met) only with a strictly greater value.
  struct Kept {
    std::uint64_t value;
    std::size_t seq;
    std::string key;
  };
  std::vector<Kept> kept;
  kept.reserve(std::min<std::size_t>(n, 64));
  std::size_t worst = 0;
  std::size_t seq = 0;
  std::string key(prefix);
  const auto meet = [&](std::uint64_t value) {
    if (kept.size() < n) {
      kept.push_back({value, seq++, key});
      if (kept.size() == n) {
        worst = 0;
        for (std::size_t i = 1; i < n; ++i) {
          if (kept[i].value < kept[worst].value ||
              (kept[i].value == kept[worst].value && kept[i].seq > kept[worst].seq)) {
            worst = i;
          }
        }
      }
      return;
    }
    ++seq;
    if (value <= kept[worst].value) return;
    kept[worst] = {value, seq - 1, key};
    worst = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (kept[i].value < kept[worst].value ||
          (kept[i].value == kept[worst].value && kept[i].seq > kept[worst].seq)) {
        worst = i;
      }
    }
  };

  // Depth first in key order, each node decoded once: a frame keeps its node and the
  // position of its next target.
  struct Frame {
    Node nd;
    std::uint64_t out;
    std::uint32_t next;
    const std::uint8_t* tpos;
  };
  std::vector<Frame> stack;
  stack.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_key_len_, 64)) + 1);
  const auto enter = [&](std::uint64_t at, std::uint64_t sum) {
    Frame f{decode(data, at), sum, 0, nullptr};
    f.tpos = f.nd.targets;
    if (f.nd.final) meet(sum + f.nd.final_out);
    stack.push_back(f);
  };
  enter(addr, out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.nd.n) {
      stack.pop_back();
      if (!stack.empty()) key.pop_back();
      continue;
    }
    const std::uint32_t i = f.next++;
    std::uint64_t target;
    if (f.nd.one) {
      target = f.nd.single.target;
    } else {
      target = f.nd.target_at(f.tpos);
    }
    const std::uint64_t sum = f.out + f.nd.out(i);
    key.push_back(static_cast<char>(f.nd.label(i)));
    enter(target, sum);  // may move the stack: `f` is not used after this
  }

  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.value != b.value ? a.value > b.value : a.seq < b.seq;
  });
  auto result = std::make_shared<std::vector<FstEntry>>();
  result->reserve(kept.size());
  for (Kept& k : kept) result->push_back({std::move(k.key), k.value});
  if (memo_ && seq >= TopMemo::kMinKeysWalked) {
    std::unique_lock lock(memo_->mu);
    if (memo_->keys_kept + result->size() <= TopMemo::kMaxKeysKept &&
        memo_->answers.try_emplace(slot, result).second) {
      memo_->keys_kept += result->size();
    }
  }
  return result;
}

bool FstStream::next() {
  if (done_) return false;
  while (!stack_.empty()) {
    const std::size_t k = stack_.size() - 1;
    Frame& f = stack_[k];
    const Node nd = decode(data_, f.addr);
    if (!f.final_done) {
      f.final_done = true;
      if (nd.final) {
        key_.resize(base_len_ + k);
        value_ = f.out + nd.final_out;
        if (hi_kind_ != FstBound::Kind::Unbounded) {
          const int c = std::string_view(key_).compare(hi_);
          if (c > 0 || (c == 0 && hi_kind_ == FstBound::Kind::Excluded)) break;
        }
        return true;
      }
    }
    if (f.next < nd.n) {
      std::uint64_t target;
      if (nd.one) {
        target = nd.single.target;
      } else {
        // Targets are varints: keep the position of the next one.
        const std::uint8_t* p = f.tpos ? data_ + f.tpos : nd.targets;
        target = nd.target_at(p);
        f.tpos = static_cast<std::uint64_t>(p - data_);
      }
      const std::uint32_t i = f.next++;
      const std::uint64_t out = f.out + nd.out(i);
      key_.resize(base_len_ + k);
      key_.push_back(static_cast<char>(nd.label(i)));
      stack_.push_back({target, out, 0, 0, false});
      continue;
    }
    stack_.pop_back();
  }
  done_ = true;
  stack_.clear();
  return false;
}

}  // namespace halvex::common
