// Snowball stemming through libstemmer. A libstemmer stemmer keeps its working
// buffer inside the object, so it is never shared: each thread holds a table of
// 17 slots indexed by the language code, filled on first use and released when
// the thread ends.
//
// In front of each stemmer sits a direct-mapped cache of recent (word, stem)
// pairs: a Snowball stem costs ~200 ns, while text repeats its frequent words
// so often that most lookups hit (about 4x the throughput on English text).
// 16384 slots of two short strings are ~1 MB per thread and language used.
#include "stemming/snowball_stemmer.hpp"

#include <libstemmer.h>

#include <array>
#include <climits>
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

// Words longer than this are stemmed without the cache.
constexpr std::size_t kMaxCachedWord = 64;
constexpr std::size_t kCacheSlots = 16384;  // a power of two

struct CacheSlot {
  std::string word;
  std::string stem;
  bool used = false;
};

struct Stemmer {
  sb_stemmer* snowball = nullptr;
  std::vector<CacheSlot> cache;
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
      slot.cache.resize(kCacheSlots);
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
  CacheSlot& slot = stemmer->cache[std::hash<std::string_view>{}(word) & (kCacheSlots - 1)];
  if (slot.used && slot.word == word) {
    out.assign(slot.stem);
    return;
  }
  if (!snowball_stem(stemmer->snowball, word, out)) {
    out.assign(word);
    return;
  }
  slot.word.assign(word);
  slot.stem.assign(out);
  slot.used = true;
}

std::string stem_word(std::string_view word, schema::Language lang) {
  std::string out;
  stem_word_into(word, lang, out);
  return out;
}

}  // namespace halvex::stemming
