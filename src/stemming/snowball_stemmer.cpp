// Snowball stemming through libstemmer. A libstemmer stemmer keeps its working
// buffer inside the object, so it is never shared: each thread holds a table of
// 17 slots indexed by the language code, filled on first use and released when
// the thread ends.
//
// In front of each stemmer sits a direct-mapped cache of recent (word, stem)
// pairs: a Snowball stem costs ~200 ns, while text repeats its frequent words
// so often that most lookups hit (about 4x the throughput on English text).
// The cache is one anonymous mapping of fixed 64-byte slots holding both strings
// inline: it takes no heap blocks, so the index builds it runs beside leave no
// long-lived strings pinning the pages of their temporaries, and only the pages
// it touches become resident (8192 slots: at most 512 KiB per thread and language).
#include "stemming/snowball_stemmer.hpp"

#include <libstemmer.h>
#include <sys/mman.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace halvex::stemming {
namespace {

// Algorithm names in language code order.
constexpr std::array<const char*, schema::kLanguageCount> kAlgorithms = {
    "english", "swedish", "norwegian",  "danish",   "finnish", "german",
    "french",  "spanish", "portuguese", "italian",  "dutch",   "russian",
    "arabic",  "greek",   "hungarian",  "romanian", "turkish",
};

// Words and stems longer than this are stemmed without the cache.
constexpr std::size_t kMaxCachedWord = 31;
constexpr std::size_t kCacheSlots = 8192;  // a power of two

// Lengths 0 mark an empty slot (empty words are never looked up).
struct CacheSlot {
  std::uint8_t word_len;
  std::uint8_t stem_len;
  char word[kMaxCachedWord];
  char stem[kMaxCachedWord];

  std::string_view word_view() const { return {word, word_len}; }
  std::string_view stem_view() const { return {stem, stem_len}; }
};
static_assert(sizeof(CacheSlot) == 64);

// kCacheSlots zeroed slots in a mapping of their own; empty when it could not be mapped.
class StemCache {
 public:
  StemCache() {
    void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) slots_ = static_cast<CacheSlot*>(p);
  }
  StemCache(const StemCache&) = delete;
  StemCache& operator=(const StemCache&) = delete;
  ~StemCache() {
    if (slots_ != nullptr) ::munmap(slots_, kBytes);
  }

  // The slot of `word`, or nullptr without a mapping.
  CacheSlot* slot(std::string_view word) const {
    if (slots_ == nullptr) return nullptr;
    return &slots_[std::hash<std::string_view>{}(word) & (kCacheSlots - 1)];
  }

 private:
  static constexpr std::size_t kBytes = kCacheSlots * sizeof(CacheSlot);
  CacheSlot* slots_ = nullptr;
};

struct Stemmer {
  sb_stemmer* snowball = nullptr;
  std::unique_ptr<StemCache> cache;
};

class StemmerTable {
 public:
  StemmerTable() = default;
  StemmerTable(const StemmerTable&) = delete;
  StemmerTable& operator=(const StemmerTable&) = delete;
  ~StemmerTable() {
    for (Stemmer& s : slots_) {
      if (s.snowball != nullptr) sb_stemmer_delete(s.snowball);
    }
  }

  // nullptr when libstemmer cannot create it (out of memory); retried next time.
  Stemmer* get(schema::Language lang) {
    auto code = static_cast<std::size_t>(lang);
    if (code >= slots_.size()) return nullptr;
    Stemmer& slot = slots_[code];
    if (slot.snowball == nullptr) {
      slot.snowball = sb_stemmer_new(kAlgorithms[code], "UTF_8");
      if (slot.snowball == nullptr) return nullptr;
      slot.cache = std::make_unique<StemCache>();
    }
    return &slot;
  }

 private:
  std::array<Stemmer, schema::kLanguageCount> slots_{};
};

// Runs the Snowball stemmer; false when libstemmer runs out of memory.
bool snowball_stem(sb_stemmer* stemmer, std::string_view word, std::string& out) {
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                          static_cast<int>(word.size()));
  if (stem == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(stem),
             static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  return true;
}

thread_local StemmerTable t_stemmers;

}  // namespace

void stem_word_into(std::string_view word, schema::Language lang, std::string& out) {
  Stemmer* stemmer = t_stemmers.get(lang);
  if (stemmer == nullptr || word.empty() || word.size() > static_cast<std::size_t>(INT_MAX)) {
    out.assign(word);
    return;
  }
  if (word.size() > kMaxCachedWord) {
    if (!snowball_stem(stemmer->snowball, word, out)) out.assign(word);
    return;
  }
  CacheSlot* slot = stemmer->cache->slot(word);
  if (slot != nullptr && slot->word_len != 0 && slot->word_view() == word) {
    out.assign(slot->stem_view());
    return;
  }
  if (!snowball_stem(stemmer->snowball, word, out)) {
    out.assign(word);
    return;
  }
  if (slot == nullptr || out.size() > kMaxCachedWord) return;
  slot->word_len = static_cast<std::uint8_t>(word.size());
  slot->stem_len = static_cast<std::uint8_t>(out.size());
  std::memcpy(slot->word, word.data(), word.size());
  std::memcpy(slot->stem, out.data(), out.size());
}

std::string stem_word(std::string_view word, schema::Language lang) {
  std::string out;
  stem_word_into(word, lang, out);
  return out;
}

}  // namespace halvex::stemming
