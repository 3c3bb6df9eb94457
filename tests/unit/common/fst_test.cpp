/*
 * Checks maps built by FstBuilder against std::map as an independent model. A model is built into
 * an Fst, and check_against() compares sizes, lookups, streams, prefixes, top values and ranges
 * with answers computed naively from the model; the same checks then run on a map reloaded from
 * the bytes. The random rounds draw everything from one seeded engine, so a reported seed replays
 * its round as long as the order of draws stays the same. Further tests pin down empty and
 * moved-from maps, exhausted streams, refused inserts and the exact stored bytes.
 */
#include "common/fst.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace halvex::common {
namespace {

using Model = std::map<std::string, std::uint64_t>;
using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;

// The model iterates in unsigned byte order, which is the order insert() demands. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
Fst build(const Model& m) {
  FstBuilder b;
  for (const auto& [k, v] : m) {
    Status s = b.insert(k, v);
    EXPECT_TRUE(s) << s.error().message;
  }
  return b.finish();
}

Pairs drain(FstStream s, std::size_t cap = SIZE_MAX) {
  Pairs out;
  while (out.size() < cap && s.next()) out.emplace_back(std::string(s.key()), s.value());
  return out;
}

// Tests each key against both bounds; an unbounded side excludes nothing. Unlike a pair of map
// iterators, this stays well defined when lo lies above hi, and then gives nothing. Over a, ab and
// b, excluded a to included b gives ab and b.
Pairs model_range(const Model& m, FstBound lo, FstBound hi) {
  Pairs out;
  for (const auto& [k, v] : m) {
    if (lo.kind == FstBound::Kind::Included && k < lo.key) continue;
    if (lo.kind == FstBound::Kind::Excluded && k <= lo.key) continue;
    if (hi.kind == FstBound::Kind::Included && k > hi.key) continue;
    if (hi.kind == FstBound::Kind::Excluded && k >= hi.key) continue;
    out.emplace_back(k, v);
  }
  return out;
}

Pairs model_prefix(const Model& m, const std::string& p) {
  Pairs out;
  // Keys that share a prefix are adjacent in byte order and none sorts before the prefix itself,
  // so the scan starts at lower_bound and ends at the first mismatch. An empty prefix takes in the
  // whole map.
  for (auto it = m.lower_bound(p); it != m.end() && it->first.starts_with(p); ++it) {
    out.emplace_back(*it);
  }
  return out;
}

// The n keys of prefix p with the greatest values, greatest first, equal values in key order.
std::vector<FstEntry> model_top(const Model& m, const std::string& p, std::size_t n) {
  Pairs all = model_prefix(m, p);
  // The pairs arrive in key order and a stable sort keeps that order among equal values: a=7, b=9,
  // c=7 becomes b, a, c. A plain std::sort would not promise a before c.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<FstEntry> out;
  for (std::size_t i = 0; i < all.size() && i < n; ++i)
    out.push_back({all[i].first, all[i].second});
  return out;
}

std::string random_key(std::mt19937_64& rng, int alphabet, std::size_t max_len) {
  std::string k(rng() % (max_len + 1), '\0');
  for (char& c : k) {
    // Small alphabets share many prefixes and suffixes; 256 covers 0x00 and 0xff.
    int x = static_cast<int>(rng() % alphabet);
    c = static_cast<char>(alphabet == 256 ? x : 'a' + x);
  }
  // Puts a 0x00 or 0xff into about one non-empty key in eight, so that extreme bytes also occur
  // among shared prefixes. Indexing the literal works despite its leading NUL.
  if (alphabet < 256 && !k.empty() && rng() % 8 == 0) k[rng() % k.size()] = "\x00\xff"[rng() % 2];
  return k;
}

std::uint64_t random_value(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 4;
    case 1:
      return rng() % 1000;
    case 2:
      return UINT64_MAX - rng() % 3;
    default:
      return rng();
  }
}

// Probes: every key, its neighbours and random strings.
std::vector<std::string> probes(const Model& m, std::mt19937_64& rng, int alphabet) {
  std::vector<std::string> out{"", std::string(1, '\0'), "\xff", "\xff\xff"};
  for (const auto& [k, v] : m) {
    out.push_back(k);
    // Appending a NUL gives the immediate successor in byte order: nothing sorts between the two.
    out.push_back(k + '\0');
    if (!k.empty()) out.push_back(k.substr(0, k.size() - 1));
    if (!k.empty()) out.push_back(k.substr(0, rng() % k.size()));
    // A key adds up to four probes, so only about the first 500 keys of a large model are covered.
    if (out.size() > 2000) break;
  }
  for (int i = 0; i < 200; ++i) out.push_back(random_key(rng, alphabet, 12));
  return out;
}

FstBound random_bound(std::mt19937_64& rng, const std::vector<std::string>& keys) {
  const std::string& k = keys[rng() % keys.size()];
  switch (rng() % 3) {
    case 0:
      return FstBound::unbounded();
    case 1:
      return FstBound::included(k);
    default:
      return FstBound::excluded(k);
  }
}

void check_against(const Fst& fst, const Model& m, std::mt19937_64& rng, int alphabet) {
  ASSERT_EQ(fst.size(), m.size());
  ASSERT_EQ(fst.empty(), m.empty());
  std::size_t longest = 0;
  for (const auto& [k, v] : m) longest = std::max(longest, k.size());
  EXPECT_EQ(fst.max_key_len(), longest);

  std::vector<std::string> ps = probes(m, rng, alphabet);
  for (const std::string& p : ps) {
    auto it = m.find(p);
    std::optional<std::uint64_t> want;
    if (it != m.end()) want = it->second;
    // Comparing optionals keeps an absent key apart from a key stored with value 0.
    ASSERT_EQ(fst.get(p), want) << "get of key of length " << p.size();
  }
  ASSERT_EQ(drain(fst.stream()), Pairs(m.begin(), m.end()));
  for (int i = 0; i < 60; ++i) {
    const std::string& p = ps[rng() % ps.size()];
    ASSERT_EQ(drain(fst.prefix(p)), model_prefix(m, p)) << "prefix of length " << p.size();
  }
  // Twice each: the second answer of a prefix with many keys comes from the memo.
  for (int i = 0; i < 40; ++i) {
    // The first four rounds force short prefixes, which tend to match many keys: the empty one for
    // even i, a single byte for odd i. For an empty probe c_str()[0] is the terminating NUL, so
    // the read is valid.
    const std::string& p =
        i < 4 ? std::string(i % 2, ps[rng() % ps.size()].c_str()[0]) : ps[rng() % ps.size()];
    for (const std::size_t n : {0, 1, 2, 5, 50}) {
      const std::vector<FstEntry> want = model_top(m, p, n);
      ASSERT_EQ(fst.top_values(p, n), want) << "top " << n << " of prefix of length " << p.size();
      ASSERT_EQ(fst.top_values(p, n), want) << "again, top " << n;
    }
  }
  for (int i = 0; i < 60; ++i) {
    FstBound lo = random_bound(rng, ps);
    FstBound hi = random_bound(rng, ps);
    ASSERT_EQ(drain(fst.range(lo, hi)), model_range(m, lo, hi))
        << "range kinds " << int(lo.kind) << "," << int(hi.kind);
  }
}

TEST(Fst, MatchesStdMapOnRandomKeySets) {
  struct Shape {
    int alphabet;
    std::size_t max_len;
    std::size_t keys;
  };
  const Shape shapes[] = {{2, 12, 300}, {3, 8, 2000}, {26, 10, 3000}, {256, 6, 1000}, {4, 40, 500}};
  const std::uint64_t base = 0x5eed0000;
  for (std::uint64_t round = 0; round < 40; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // There are five shapes and the value patterns below also go by round % 5, so equal values
    // always meet the second shape and increasing values the third. Adding a shape would change
    // that pairing.
    const Shape& sh = shapes[round % std::size(shapes)];
    Model m;
    const std::size_t n = rng() % (sh.keys + 1);
    for (std::size_t i = 0; i < n; ++i)
      m[random_key(rng, sh.alphabet, sh.max_len)] = random_value(rng);
    // Some rounds use equal or increasing values, which share the most nodes.
    if (round % 5 == 1) {
      for (auto& [k, v] : m) v = 7;
    } else if (round % 5 == 2) {
      std::uint64_t i = 0;
      for (auto& [k, v] : m) v = i++;
    }
    Fst fst = build(m);
    check_against(fst, m, rng, sh.alphabet);

    std::vector<std::uint8_t> bytes(fst.bytes().begin(), fst.bytes().end());
    Result<Fst> loaded = Fst::from_bytes(bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(std::ranges::equal(loaded->bytes(), bytes));
    check_against(*loaded, m, rng, sh.alphabet);
  }
}

TEST(Fst, EdgeKeySets) {
  const std::string big(100000, 'x');
  std::string big_mixed(70000, '\0');
  // Since 7 and 256 have no common factor, i * 7 cut to a byte runs through all 256 values before
  // repeating.
  for (std::size_t i = 0; i < big_mixed.size(); ++i) big_mixed[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    Model m;
  };
  // In the prefix chain, abc has a smaller value than a and ab. Outputs add up along a path, so
  // the steps up to abc must carry 0 and the 100 of a has to be kept apart as a final output.
  const std::vector<Case> cases = {
      {"empty map", {}},
      {"empty key only, zero", {{"", 0}}},
      {"empty key only, value", {{"", 42}}},
      {"empty key and others", {{"", 5}, {"a", 3}, {"ab", 9}, {"b", 0}}},
      {"nul and ff bytes",
       {{std::string(1, '\0'), 1},
        {std::string(2, '\0'), 2},
        {std::string("\0\xff", 2), 3},
        {"\x7f", 4},
        {"\x80", 5},
        {"\xff", 6},
        {"\xff\xff", UINT64_MAX}}},
      {"all 256 single bytes", {}},
      {"very long keys", {{big, 1}, {big + "y", 2}, {big_mixed, 3}, {"x", 4}}},
      {"prefix chain with falling values", {{"a", 100}, {"ab", 50}, {"abc", 0}, {"abcd", 75}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = c.m;
    // The table entry is empty and is filled here by its name, so the two strings must be changed
    // together.
    if (std::string_view(c.name) == "all 256 single bytes") {
      for (int i = 0; i < 256; ++i) m[std::string(1, static_cast<char>(i))] = i * 1000003ULL;
    }
    std::mt19937_64 rng(7);
    Fst fst = build(m);
    check_against(fst, m, rng, 256);
    auto loaded =
        Fst::from_bytes(std::vector<std::uint8_t>(fst.bytes().begin(), fst.bytes().end()));
    ASSERT_TRUE(loaded) << loaded.error().message;
    check_against(*loaded, m, rng, 256);
  }
}

TEST(Fst, DefaultIsTheEmptyMapAndSerializes) {
  Fst empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.get(""));
  EXPECT_FALSE(empty.prefix("").next());
  EXPECT_FALSE(empty.stream().next());
  auto loaded =
      Fst::from_bytes(std::vector<std::uint8_t>(empty.bytes().begin(), empty.bytes().end()));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(std::ranges::equal(FstBuilder().finish().bytes(), empty.bytes()));
}

TEST(Fst, MovedFromAnswersAsEmpty) {
  Fst a = build({{"", 1}, {"k", 2}});
  Fst b = std::move(a);
  EXPECT_EQ(b.get("k"), 2u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(a.get(""));
  EXPECT_FALSE(a.stream().next());
  EXPECT_FALSE(a.prefix("").next());
  a = b;
  EXPECT_EQ(a.get(""), 1u);
}

TEST(Fst, StreamsStopEarlyAndStayConsistent) {
  Model m;
  for (int i = 0; i < 5000; ++i) m["k" + std::to_string(i)] = i;
  Fst fst = build(m);
  // Byte order, not numeric order: the prefix yields k1, k10, k100, so the third key has value
  // 100.
  FstStream s = fst.prefix("k1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.next());
  EXPECT_EQ(s.key(), "k100");
  EXPECT_EQ(s.value(), 100u);
  // Exhausted streams stay exhausted.
  FstStream none = fst.prefix("z");
  EXPECT_FALSE(none.next());
  EXPECT_FALSE(none.next());
  FstStream one = fst.prefix("k4999");
  ASSERT_TRUE(one.next());
  EXPECT_FALSE(one.next());
  EXPECT_FALSE(one.next());
}

TEST(FstBuilder, RefusesKeysNotInIncreasingByteOrder) {
  struct Case {
    std::string first, second;
    const char* message;
  };
  const Case cases[] = {
      {"b", "a", "fst key out of order: \"a\" after \"b\""},
      {"ab", "a", "fst key out of order: \"a\" after \"ab\""},
      {"a", "a", "duplicate fst key \"a\" after \"a\""},
      {"", "", "duplicate fst key \"\" after \"\""},
      // Bytes compare unsigned: 0xff sorts after every other byte.
      {"\xff", std::string(1, '\0'), "fst key out of order: \"\\x00\" after \"\\xff\""},
      {"\xff", "\x7f", "fst key out of order: \"\\x7f\" after \"\\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FstBuilder b;
    ASSERT_TRUE(b.insert(c.first, 1));
    Status s = b.insert(c.second, 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(s.error().message, c.message);
    // The refusal leaves the builder usable and unchanged.
    ASSERT_TRUE(b.insert(c.first + "\xff\xff", 3));
    // The key with two 0xff bytes added sorts after the first key, so its insert is valid. A size
    // of two, not three, shows that the refused key was not counted.
    EXPECT_EQ(b.size(), 2u);
    Fst fst = b.finish();
    EXPECT_EQ(drain(fst.stream()), (Pairs{{c.first, 1}, {c.first + "\xff\xff", 3}}));
  }
}

// The byte format is stored on disk: a change to it must be deliberate.
TEST(Fst, GoldenBytes) {
  // The path of ab shows the encoding: the root at 11 takes a with output 1 and target 3, which
  // leads to 11 - 3 = 8; there b adds 2 and stops, giving 3. For b the root holds output 2 and
  // target 0, which means STOP.
  FstBuilder b;
  ASSERT_TRUE(b.insert("a", 1));
  ASSERT_TRUE(b.insert("ab", 3));
  ASSERT_TRUE(b.insert("b", 2));
  Fst fst = b.finish();
  const std::vector<std::uint8_t> golden = {
      'h',  'x',  'f',  't',  1, 0, 0, 0,  // header
      0xf0, 'b',  0x02,                    // @8: final, one transition b/2 to STOP
      0x00, 0x01, 0x01,                    // @11: root, 2 transitions, 1-byte outputs
      'a',  'b',  0x01, 0x02,              // labels, outputs
      0x03, 0x00,                          // targets: @8 and STOP
      3,    0,    0,    0,    0, 0, 0, 0,  // key count
      11,   0,    0,    0,    0, 0, 0, 0,  // root
      0x70, 0x8b, 0x56, 0x89,              // CRC-32
  };
  // Comparing the written bytes and then loading the literal ones checks writer and reader
  // separately, so a matching change to both still fails.
  EXPECT_TRUE(std::ranges::equal(fst.bytes(), golden));
  auto loaded = Fst::from_bytes(golden);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(drain(loaded->stream()), (Pairs{{"a", 1}, {"ab", 3}, {"b", 2}}));
}

}  // namespace
}  // namespace halvex::common
