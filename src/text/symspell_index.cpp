// SymSpellIndex: delete generation, assembly, invariant checks and lookup.
//
// Lookup walks candidate strings made from the query's first 7 characters by
// deleting characters, breadth first (so the number of deletions never falls
// along the queue), looks each string's FNV-1a hash up in the sorted hash list,
// and judges every term listed there once by its optimal-string-alignment
// distance to the whole query. The best distance found so far bounds both the
// walk and the distance computation, which gives up after the first row whose
// minimum exceeds it.
#include "text/symspell_index.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <numeric>

#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

namespace halvex::text {
namespace {

constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

// Up to kSymSpellPrefixChars characters: a prefix or one of its deletes.
struct CharString {
  std::array<char32_t, kSymSpellPrefixChars> c{};
  std::uint8_t len = 0;

  bool operator==(const CharString& o) const {
    return len == o.len && std::equal(c.begin(), c.begin() + len, o.c.begin());
  }
  CharString without(std::size_t i) const {
    CharString out;
    for (std::size_t j = 0; j < len; ++j) {
      if (j != i) out.c[out.len++] = c[j];
    }
    return out;
  }
};

std::uint32_t fnv_byte(std::uint32_t h, unsigned char b) { return (h ^ b) * kFnvPrime; }

std::uint32_t fnv_chars(const CharString& s) {
  std::uint32_t h = kFnvOffset;
  std::string buf;
  for (std::size_t i = 0; i < s.len; ++i) {
    char32_t cp = s.c[i];
    if (cp < 0x80) {
      h = fnv_byte(h, static_cast<unsigned char>(cp));
    } else {
      buf.clear();
      append_utf8(cp, buf);
      for (char b : buf) h = fnv_byte(h, static_cast<unsigned char>(b));
    }
  }
  return h;
}

// ASCII prefixes (the common case) are packed into one integer: byte i at bits 8i..8i+7,
// the length in the top byte once a delete is keyed.
constexpr std::uint64_t kPackedBytesMask = (std::uint64_t{1} << 56) - 1;
// Distinct one- and two-character deletes of a 7-character prefix: 7 + 21.
constexpr std::size_t kMaxPackedDeletes = 28;

// The first min(length, 7) bytes of `s` packed, and their count, when every byte of `s` is
// ASCII (then bytes are characters); false otherwise.
bool pack_ascii_prefix(std::string_view s, std::uint64_t& bytes, std::size_t& len) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  bytes = 0;
  len = std::min(s.size(), kSymSpellPrefixChars);
  for (std::size_t i = 0; i < len; ++i) {
    bytes |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  }
  return true;
}

std::uint64_t packed_without(std::uint64_t bytes, std::size_t i) {
  const std::uint64_t low = bytes & ((std::uint64_t{1} << (8 * i)) - 1);
  const std::uint64_t high = (bytes >> (8 * (i + 1))) << (8 * i);
  return low | high;
}

std::uint32_t fnv_packed(std::uint64_t bytes, std::uint64_t len) {
  std::uint32_t h = kFnvOffset;
  for (std::uint64_t i = 0; i < len; ++i) {
    h = fnv_byte(h, static_cast<unsigned char>(bytes >> (8 * i)));
  }
  return h;
}

// The distinct strings made by deleting one character (prefixes of 2 or more) or two
// characters (prefixes of 3 or more) from a packed prefix, keyed with their length.
std::size_t packed_deletes(std::uint64_t bytes, std::size_t len,
                           std::array<std::uint64_t, kMaxPackedDeletes>& out) {
  std::size_t n = 0;
  if (len < 2) return 0;
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint64_t one = packed_without(bytes, i);
    out[n++] = one | (std::uint64_t{len - 1} << 56);
    if (len < 3) continue;
    for (std::size_t j = i; j + 1 < len; ++j) {
      out[n++] = packed_without(one, j) | (std::uint64_t{len - 2} << 56);
    }
  }
  // Different deletions give equal strings only when a character repeats.
  std::uint64_t seen[2] = {0, 0};
  bool repeats = false;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned>((bytes >> (8 * i)) & 0x7F);
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    repeats = repeats || (seen[c >> 6] & bit) != 0;
    seen[c >> 6] |= bit;
  }
  if (!repeats) return n;
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<std::size_t>(
      std::unique(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)) - out.begin());
}

// Decodes all of `s` into `out`; returns the character count.
std::size_t decode_all(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8(s.substr(i));
    out.push_back(d.cp);
    i += d.len;
  }
  return out.size();
}

// The first min(length, 7) characters of `s`, and the total character count.
CharString prefix_of(std::string_view s, std::size_t& total_chars) {
  CharString p;
  total_chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_utf8(s.substr(i));
    if (p.len < kSymSpellPrefixChars) p.c[p.len++] = d.cp;
    ++total_chars;
    i += d.len;
  }
  return p;
}

void collect_deletes(const CharString& s, int depth, std::uint32_t term_id,
                     std::vector<DeletePair>& out, std::vector<CharString>& seen) {
  if (s.len < 2) return;
  for (std::size_t i = 0; i < s.len; ++i) {
    CharString d = s.without(i);
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    out.push_back({fnv_chars(d), term_id});
    if (depth == 0) collect_deletes(d, 1, term_id, out, seen);
  }
}

// Optimal-string-alignment distance between `a` and `b`, or max + 1 as soon as
// a whole row exceeds `max`. `rows` is scratch of at least 3 * (b.size() + 1).
std::uint64_t osa_distance(std::span<const char32_t> a, std::span<const char32_t> b,
                           std::uint64_t max, std::vector<std::uint32_t>& rows) {
  const std::size_t cols = b.size() + 1;
  rows.assign(3 * cols, 0);
  std::uint32_t* two_back = rows.data();
  std::uint32_t* prev = two_back + cols;
  std::uint32_t* cur = prev + cols;
  for (std::size_t j = 0; j < cols; ++j) prev[j] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<std::uint32_t>(i);
    std::uint32_t row_min = cur[0];
    const char32_t ai = a[i - 1];
    for (std::size_t j = 1; j < cols; ++j) {
      const char32_t bj = b[j - 1];
      std::uint32_t v = std::min(prev[j] + 1, cur[j - 1] + 1);
      v = std::min(v, prev[j - 1] + (ai == bj ? 0u : 1u));
      if (i >= 2 && j >= 2 && ai != bj && ai == b[j - 2] && a[i - 2] == bj) {
        v = std::min(v, two_back[j - 2] + 1);
      }
      cur[j] = v;
      row_min = std::min(row_min, v);
    }
    if (row_min > max) return max + 1;
    std::uint32_t* recycled = two_back;
    two_back = prev;
    prev = cur;
    cur = recycled;
  }
  return prev[cols - 1];
}

// Sorts (hash << 32 | term id) keys. When the ids were appended in ascending order a stable
// sort by hash alone gives the full order: a radix sort over the hash, which skips digits
// every key shares.
void sort_delete_keys(std::vector<std::uint64_t>& keys, bool ids_ascending) {
  constexpr std::size_t kRadixFrom = 512;
  if (!ids_ascending || keys.size() < kRadixFrom) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::vector<std::uint64_t> scratch(keys.size());
  // Three passes of 11 bits over the 32 hash bits.
  constexpr unsigned kDigitBits = 11;
  constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;
  std::array<std::size_t, std::size_t{1} << kDigitBits> counts{};
  for (unsigned shift = 32; shift < 64; shift += kDigitBits) {
    counts.fill(0);
    for (const std::uint64_t k : keys) ++counts[(k >> shift) & kDigitMask];
    if (counts[(keys.front() >> shift) & kDigitMask] == keys.size()) continue;
    std::size_t sum = 0;
    for (std::size_t& c : counts) {
      const std::size_t n = c;
      c = sum;
      sum += n;
    }
    for (const std::uint64_t k : keys) scratch[counts[(k >> shift) & kDigitMask]++] = k;
    keys.swap(scratch);
  }
}

// An index holding `terms` and their frequencies, term ids in the given order; no deletes yet.
SymSpellIndex with_vocabulary(std::vector<std::string> terms,
                              std::vector<std::uint64_t> frequencies) {
  SymSpellIndex idx;
  idx.terms = std::move(terms);
  idx.frequencies = std::move(frequencies);
  idx.frequencies.resize(idx.terms.size(), 0);
  for (const std::string& t : idx.terms) {
    idx.max_term_len = std::max<std::uint64_t>(idx.max_term_len, count_chars(t));
  }
  idx.sorted_term_ids.resize(idx.terms.size());
  std::iota(idx.sorted_term_ids.begin(), idx.sorted_term_ids.end(), 0u);
  return idx;
}

}  // namespace

std::uint32_t fnv1a32(std::string_view s) {
  std::uint32_t h = kFnvOffset;
  for (char b : s) h = fnv_byte(h, static_cast<unsigned char>(b));
  return h;
}

void generate_term_deletes(std::span<const std::string> terms, std::uint32_t first_term_id,
                           std::vector<DeletePair>& out) {
  std::vector<CharString> seen;
  std::array<std::uint64_t, kMaxPackedDeletes> packed{};
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(first_term_id + k);
    std::uint64_t bytes = 0;
    std::size_t len = 0;
    if (pack_ascii_prefix(terms[k], bytes, len)) {
      if (terms[k].size() <= 2) out.push_back({kFnvOffset, id});
      out.push_back({fnv_packed(bytes, len), id});
      const std::size_t n = packed_deletes(bytes, len, packed);
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back({fnv_packed(packed[i] & kPackedBytesMask, packed[i] >> 56), id});
      }
      continue;
    }
    std::size_t n = 0;
    const CharString prefix = prefix_of(terms[k], n);
    if (n <= 2) out.push_back({kFnvOffset, id});
    out.push_back({fnv_chars(prefix), id});
    seen.clear();
    seen.push_back(prefix);
    collect_deletes(prefix, 0, id, out, seen);
  }
}

SymSpellIndex::SymSpellIndex() : delete_offsets{0} {}

SymSpellIndex SymSpellIndex::from_vocabulary(std::vector<std::string> terms,
                                             std::vector<std::uint64_t> frequencies,
                                             std::span<const std::vector<DeletePair>> chunk_pairs) {
  SymSpellIndex idx = with_vocabulary(std::move(terms), std::move(frequencies));
  // A vocabulary given in byte order (what the segment builder passes) needs no sort.
  if (!std::is_sorted(idx.terms.begin(), idx.terms.end())) {
    std::sort(idx.sorted_term_ids.begin(), idx.sorted_term_ids.end(),
              [&](std::uint32_t a, std::uint32_t b) { return idx.terms[a] < idx.terms[b]; });
  }

  // Group by hash; within a hash ids keep their (ascending) order of appending.
  std::vector<std::uint64_t> keyed;
  std::size_t total = 0;
  for (const auto& chunk : chunk_pairs) total += chunk.size();
  keyed.reserve(total);
  bool ids_ascending = true;
  std::uint32_t last_id = 0;
  for (const auto& chunk : chunk_pairs) {
    for (const DeletePair& p : chunk) {
      ids_ascending = ids_ascending && p.term_id >= last_id;
      last_id = p.term_id;
      keyed.push_back((std::uint64_t{p.hash} << 32) | p.term_id);
    }
  }
  sort_delete_keys(keyed, ids_ascending);
  idx.delete_term_ids.reserve(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const auto hash = static_cast<std::uint32_t>(keyed[i] >> 32);
    if (idx.delete_hashes.empty() || idx.delete_hashes.back() != hash) {
      if (!idx.delete_hashes.empty()) {
        idx.delete_offsets.push_back(static_cast<std::uint32_t>(i));
      }
      idx.delete_hashes.push_back(hash);
    }
    idx.delete_term_ids.push_back(static_cast<std::uint32_t>(keyed[i]));
  }
  if (!idx.delete_hashes.empty()) {
    idx.delete_offsets.push_back(static_cast<std::uint32_t>(keyed.size()));
  }
  return idx;
}

SymSpellIndex SymSpellIndex::build(std::vector<std::string> terms,
                                   std::vector<std::uint64_t> frequencies) {
  std::vector<std::vector<DeletePair>> pairs(1);
  generate_term_deletes(terms, 0, pairs[0]);
  return from_vocabulary(std::move(terms), std::move(frequencies), pairs);
}

SymSpellIndex SymSpellIndex::extend(const SymSpellIndex& base, std::vector<std::string> terms,
                                    std::vector<std::uint64_t> frequencies) {
  const auto ascending = [](const std::vector<std::string>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::greater_equal<>()) == v.end();
  };
  if (!ascending(terms) || !ascending(base.terms) ||
      base.delete_offsets.size() != base.delete_hashes.size() + 1) {
    return build(std::move(terms), std::move(frequencies));
  }
  constexpr std::uint32_t kGone = std::numeric_limits<std::uint32_t>::max();
  // Base id -> new id (kGone when the term left), and the new vocabulary's own deletes.
  std::vector<std::uint32_t> renumbered(base.terms.size(), kGone);
  std::vector<DeletePair> fresh;
  std::size_t b = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    while (b < base.terms.size() && base.terms[b] < terms[i]) ++b;
    if (b < base.terms.size() && base.terms[b] == terms[i]) {
      renumbered[b++] = static_cast<std::uint32_t>(i);
    } else {
      generate_term_deletes(std::span<const std::string>(terms).subspan(i, 1),
                            static_cast<std::uint32_t>(i), fresh);
    }
  }
  std::vector<std::uint64_t> keyed;
  keyed.reserve(fresh.size());
  for (const DeletePair& p : fresh) keyed.push_back((std::uint64_t{p.hash} << 32) | p.term_id);
  std::vector<DeletePair>().swap(fresh);
  sort_delete_keys(keyed, true);

  SymSpellIndex idx = with_vocabulary(std::move(terms), std::move(frequencies));
  idx.delete_hashes.reserve(base.delete_hashes.size() + keyed.size());
  idx.delete_offsets.reserve(base.delete_offsets.size() + keyed.size());
  idx.delete_term_ids.reserve(base.delete_term_ids.size() + keyed.size());

  // Hash by hash in ascending order: the base's ids renumbered (their order kept, as the
  // numbering keeps order) merged with the new terms' ids; a hash left with no id is dropped.
  std::size_t k = 0;
  std::size_t h = 0;
  const std::size_t base_hashes = base.delete_hashes.size();
  while (h < base_hashes || k < keyed.size()) {
    const std::uint32_t hash =
        h < base_hashes && (k == keyed.size() || base.delete_hashes[h] <= keyed[k] >> 32)
            ? base.delete_hashes[h]
            : static_cast<std::uint32_t>(keyed[k] >> 32);
    const std::size_t start = idx.delete_term_ids.size();
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    if (h < base_hashes && base.delete_hashes[h] == hash) {
      from = base.delete_offsets[h];
      to = base.delete_offsets[h + 1];
      ++h;
    }
    while (from < to || (k < keyed.size() && keyed[k] >> 32 == hash)) {
      const std::uint32_t old_id = from < to ? base.delete_term_ids[from] : kGone;
      const std::uint32_t mapped = old_id < renumbered.size() ? renumbered[old_id] : kGone;
      if (from < to && mapped == kGone) {
        ++from;
        continue;
      }
      const bool take_new = k < keyed.size() && keyed[k] >> 32 == hash &&
                            (from == to || static_cast<std::uint32_t>(keyed[k]) < mapped);
      if (take_new) {
        idx.delete_term_ids.push_back(static_cast<std::uint32_t>(keyed[k++]));
      } else {
        idx.delete_term_ids.push_back(mapped);
        ++from;
      }
    }
    if (idx.delete_term_ids.size() == start) continue;
    idx.delete_hashes.push_back(hash);
    idx.delete_offsets.push_back(static_cast<std::uint32_t>(idx.delete_term_ids.size()));
  }
  return idx;
}

Status SymSpellIndex::check_invariants() const {
  auto bad = [](const char* what) {
    return fail(ErrorKind::InvalidData, std::string("typo index: ") + what);
  };
  const std::size_t n = terms.size();
  if (n > UINT32_MAX) return bad("too many terms");
  if (frequencies.size() != n) return bad("frequency count differs from term count");
  if (sorted_term_ids.size() != n) return bad("sorted id count differs from term count");
  std::uint64_t longest = 0;
  for (const std::string& t : terms) longest = std::max<std::uint64_t>(longest, count_chars(t));
  if (longest != max_term_len) return bad("max_term_len does not match the terms");
  for (std::size_t i = 0; i < n; ++i) {
    if (sorted_term_ids[i] >= n) return bad("sorted term id out of range");
    // Strictly ascending terms also make the ids distinct, hence a permutation.
    if (i > 0 && !(terms[sorted_term_ids[i - 1]] < terms[sorted_term_ids[i]])) {
      return bad("sorted term ids out of order");
    }
  }
  if (delete_offsets.size() != delete_hashes.size() + 1) return bad("offset count mismatch");
  if (delete_offsets.front() != 0) return bad("first offset is not 0");
  if (delete_offsets.back() != delete_term_ids.size()) return bad("last offset mismatch");
  for (std::size_t i = 1; i < delete_offsets.size(); ++i) {
    if (delete_offsets[i] < delete_offsets[i - 1]) return bad("offsets decrease");
  }
  for (std::size_t i = 1; i < delete_hashes.size(); ++i) {
    if (delete_hashes[i] <= delete_hashes[i - 1]) return bad("hashes not strictly ascending");
  }
  for (std::uint32_t id : delete_term_ids) {
    if (id >= n) return bad("delete term id out of range");
  }
  return {};
}

std::vector<TypoSuggestion> SymSpellIndex::lookup(std::string_view word,
                                                  std::uint64_t max_distance) const {
  std::vector<TypoSuggestion> results;
  const std::string w = to_lowercase(word);
  std::vector<char32_t> wc;
  const std::size_t n = decode_all(w, wc);
  if (n > max_distance && n - max_distance > max_term_len) return results;

  auto hit =
      std::lower_bound(sorted_term_ids.begin(), sorted_term_ids.end(), w,
                       [&](std::uint32_t id, const std::string& v) { return terms[id] < v; });
  if (hit != sorted_term_ids.end() && terms[*hit] == w) {
    results.push_back({w, 0, frequencies[*hit]});
    return results;
  }
  if (max_distance == 0) return results;

  CharString prefix;
  for (std::size_t i = 0; i < n && prefix.len < kSymSpellPrefixChars; ++i) {
    prefix.c[prefix.len++] = wc[i];
  }
  const std::size_t p_len = prefix.len;
  std::uint64_t m = max_distance;

  std::vector<CharString> queue;
  queue.reserve(64);
  queue.push_back(prefix);
  absl::flat_hash_set<std::uint32_t> seen;
  std::vector<char32_t> tc;
  std::vector<std::uint32_t> rows;

  for (std::size_t q = 0; q < queue.size(); ++q) {
    const CharString s = queue[q];  // copy: the queue grows below
    const std::size_t e = p_len - s.len;
    if (e > m) break;
    const std::uint32_t h = fnv_chars(s);
    auto pos = std::lower_bound(delete_hashes.begin(), delete_hashes.end(), h);
    if (pos != delete_hashes.end() && *pos == h) {
      const auto i = static_cast<std::size_t>(pos - delete_hashes.begin());
      for (std::uint32_t k = delete_offsets[i]; k < delete_offsets[i + 1]; ++k) {
        const std::uint32_t t = delete_term_ids[k];
        if (!seen.insert(t).second) continue;
        const std::string& term = terms[t];
        const std::size_t len = count_chars(term);
        const std::size_t diff = len > n ? len - n : n - len;
        if (len == 0 || diff > m) continue;
        std::uint64_t d;
        if (n == 0) {
          d = len;
        } else {
          decode_all(term, tc);
          d = osa_distance(wc, tc, m, rows);
        }
        if (d > m) continue;
        results.push_back({term, d, frequencies[t]});
        m = d;
      }
    }
    if (s.len >= 2 && e < m) {
      for (std::size_t j = 0; j < s.len; ++j) queue.push_back(s.without(j));
    }
  }

  std::sort(results.begin(), results.end(), [](const TypoSuggestion& a, const TypoSuggestion& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.frequency > b.frequency;
  });
  if (!results.empty()) {
    const std::uint64_t best = results.front().distance;
    auto end = std::find_if(results.begin(), results.end(),
                            [&](const TypoSuggestion& r) { return r.distance != best; });
    results.erase(end, results.end());
  }
  return results;
}

void SymSpellBuilder::insert(std::string_view term, std::uint64_t frequency) {
  auto [it, fresh] = ids_.try_emplace(std::string(term), static_cast<std::uint32_t>(terms_.size()));
  if (fresh) {
    terms_.emplace_back(term);
    frequencies_.push_back(frequency);
  } else {
    std::uint64_t& f = frequencies_[it->second];
    f = (UINT64_MAX - f < frequency) ? UINT64_MAX : f + frequency;
  }
}

SymSpellIndex SymSpellBuilder::finish() && {
  ids_.clear();
  return SymSpellIndex::build(std::move(terms_), std::move(frequencies_));
}

}  // namespace halvex::text
