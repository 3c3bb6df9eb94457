// StemmingRegistry: the process-wide custom stemming dictionaries (word -> root).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"

namespace halvex::stemming {

using WordRoot = std::pair<std::string, std::string>;

// One dictionary copied out of the registry: its id and its (word, root) pairs
// sorted by word in ascending byte order.
struct StemmingDictionary {
  std::string id;
  std::vector<WordRoot> words;

  bool operator==(const StemmingDictionary&) const = default;
};

// Dictionaries by id, each a map from word to root. Ids, words and roots compare
// byte for byte; the caller passes words already folded. All members are safe to
// call from any thread: readers share one reader-writer lock, writers take it
// exclusively for a whole batch, so a reader never sees half an import. No
// member calls out while holding the lock.
class StemmingRegistry {
 public:
  StemmingRegistry() = default;
  StemmingRegistry(const StemmingRegistry&) = delete;
  StemmingRegistry& operator=(const StemmingRegistry&) = delete;

  // Copy of the root of `word` in dictionary `id`; nullopt when either is absent.
  std::optional<std::string> lookup_root(std::string_view id, std::string_view word) const;
  // The same into `out` (reusing its buffer); false, with `out` untouched, when absent.
  bool lookup_root_into(std::string_view id, std::string_view word, std::string& out) const;

  // Merges the pairs into dictionary `id` (created when absent), in order: a word
  // already present takes the new root; words not listed stay.
  void import_words(std::string_view id, std::span<const WordRoot> pairs);
  // Replaces dictionary `id` whole by the pairs (a later pair wins over an
  // earlier one with the same word).
  void replace_dictionary(std::string_view id, std::span<const WordRoot> pairs);

  // import_words saved before it is published: under the write mutex (one such change at a
  // time) every dictionary as it will be goes to `persist`, and only when that succeeds are
  // the pairs merged. A failure changes nothing.
  using Persist = common::FunctionRef<Status(const std::vector<StemmingDictionary>& next)>;
  Status import_words(std::string_view id, std::span<const WordRoot> pairs, Persist persist);

  // Every dictionary copied out, sorted by id, each with its pairs sorted by word.
  std::vector<StemmingDictionary> all_dictionaries() const;

  // All ids, sorted in ascending byte order.
  std::vector<std::string> dictionary_ids() const;
  // Dictionary `id` copied out with its pairs sorted by word; nullopt when absent.
  std::optional<StemmingDictionary> dictionary_words(std::string_view id) const;

 private:
  using Dictionary = absl::flat_hash_map<std::string, std::string>;

  mutable std::shared_mutex mutex_;
  absl::flat_hash_map<std::string, Dictionary> dictionaries_;
  std::mutex write_mutex_;
};

// Makes sure the process-wide registry exists (thread-safe one-time creation;
// it is never destroyed).
void init_stemming_registry();
// The process-wide registry, created on first use.
StemmingRegistry& stemming_registry();

// The process-wide registry's ids, sorted.
std::vector<std::string> stemming_dictionary_ids();
// One dictionary of the process-wide registry with its sorted pairs, or nullopt.
std::optional<StemmingDictionary> stemming_dictionary_words(std::string_view id);

}  // namespace halvex::stemming
