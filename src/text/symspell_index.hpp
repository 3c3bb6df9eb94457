// SymSpellIndex: a segment's typo-correction vocabulary with a SymSpell delete
// dictionary over the first 7 characters of each term.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvex::text {

// One correction: the term, its edit distance from the lower-cased query word,
// and its frequency in the vocabulary.
struct TypoSuggestion {
  std::string term;
  std::uint64_t distance = 0;
  std::uint64_t frequency = 0;

  bool operator==(const TypoSuggestion&) const = default;
};

// A (delete-string hash, term id) pair produced while building the deletes.
struct DeletePair {
  std::uint32_t hash;
  std::uint32_t term_id;
};

// Characters of a term's prefix that the delete dictionary covers.
inline constexpr std::size_t kSymSpellPrefixChars = 7;

// 32-bit FNV-1a over the bytes of `s`.
std::uint32_t fnv1a32(std::string_view s);

// Appends the delete pairs of `terms`, whose first term has id `first_term_id`:
// per term (in order) the empty string when it has at most 2 characters, its
// prefix, then every distinct string made by deleting one or two characters of
// the prefix. Chunks of a vocabulary may run in parallel, each into its own list.
void generate_term_deletes(std::span<const std::string> terms, std::uint32_t first_term_id,
                           std::vector<DeletePair>& out);

// Immutable after construction; any number of lookups may run at once.
// Lengths are in Unicode scalar values. Invariants (see check_invariants): every
// id below terms.size(), sorted_term_ids a permutation ordered by term bytes,
// delete_hashes strictly ascending, delete_offsets one longer, starting at 0,
// non-decreasing, ending at delete_term_ids.size().
struct SymSpellIndex {
  std::vector<std::string> terms;              // term id -> term (distinct)
  std::vector<std::uint64_t> frequencies;      // term id -> frequency
  std::vector<std::uint32_t> sorted_term_ids;  // ids by the bytes of their terms
  std::vector<std::uint32_t> delete_hashes;    // distinct delete hashes, ascending
  std::vector<std::uint32_t> delete_offsets;   // delete_hashes.size() + 1 entries
  std::vector<std::uint32_t> delete_term_ids;  // ids of each hash, hash after hash
  std::uint64_t max_term_len = 0;              // longest term, in characters

  // The empty index: no terms, delete_offsets = {0}.
  SymSpellIndex();

  // Assembles an index from a vocabulary (`terms` distinct, one frequency per
  // term) and its delete pairs, given as the pair lists of consecutive chunks
  // in chunk order (what generate_term_deletes produced for each chunk).
  static SymSpellIndex from_vocabulary(std::vector<std::string> terms,
                                       std::vector<std::uint64_t> frequencies,
                                       std::span<const std::vector<DeletePair>> chunk_pairs);
  // from_vocabulary of `terms` (distinct, in byte order) with the deletes of every term
  // `base` also holds (its terms in byte order by id) taken from `base` instead of generated
  // again: the same index. Other inputs are built as by build().
  static SymSpellIndex extend(const SymSpellIndex& base, std::vector<std::string> terms,
                              std::vector<std::uint64_t> frequencies);
  // The same, generating the deletes on the calling thread.
  static SymSpellIndex build(std::vector<std::string> terms,
                             std::vector<std::uint64_t> frequencies);

  // Closest terms to `word` (lower-cased first) within `max_distance` edits
  // (callers pass 0 to 2): an exact hit alone at distance 0, else every reached
  // term at the smallest distance found, most frequent first. Requires the
  // invariants (check_invariants for an index read from a file).
  std::vector<TypoSuggestion> lookup(std::string_view word, std::uint64_t max_distance) const;

  // Checks the invariants above; an index read from a file must pass before use.
  Status check_invariants() const;

  bool operator==(const SymSpellIndex&) const = default;
};

// Collects a vocabulary term by term and builds its index. A term inserted
// again adds to its frequency.
class SymSpellBuilder {
 public:
  void insert(std::string_view term, std::uint64_t frequency);
  std::size_t size() const { return terms_.size(); }
  SymSpellIndex finish() &&;

 private:
  std::vector<std::string> terms_;
  std::vector<std::uint64_t> frequencies_;
  absl::flat_hash_map<std::string, std::uint32_t> ids_;
};

}  // namespace halvex::text
