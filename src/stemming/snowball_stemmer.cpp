// Snowball stemming through libstemmer. A libstemmer stemmer keeps its working
// buffer inside the object, so it is never shared: each thread holds a table of
// 17 slots indexed by the language code, filled on first use and released when
// the thread ends.
#include "stemming/snowball_stemmer.hpp"

#include <libstemmer.h>

#include <array>
#include <climits>

namespace halvex::stemming {
namespace {

// Algorithm names in language code order.
constexpr std::array<const char*, schema::kLanguageCount> kAlgorithms = {
    "english", "swedish", "norwegian", "danish",    "finnish",  "german",
    "french",  "spanish", "portuguese", "italian",  "dutch",    "russian",
    "arabic",  "greek",   "hungarian",  "romanian", "turkish",
};

class StemmerTable {
 public:
  StemmerTable() = default;
  StemmerTable(const StemmerTable&) = delete;
  StemmerTable& operator=(const StemmerTable&) = delete;
  ~StemmerTable() {
    for (sb_stemmer* s : slots_) {
      if (s != nullptr) sb_stemmer_delete(s);
    }
  }

  // nullptr when libstemmer cannot create it (out of memory); retried next time.
  sb_stemmer* get(schema::Language lang) {
    auto code = static_cast<std::size_t>(lang);
    if (code >= slots_.size()) return nullptr;
    sb_stemmer*& slot = slots_[code];
    if (slot == nullptr) slot = sb_stemmer_new(kAlgorithms[code], "UTF_8");
    return slot;
  }

 private:
  std::array<sb_stemmer*, schema::kLanguageCount> slots_{};
};

thread_local StemmerTable t_stemmers;

}  // namespace

void stem_word_into(std::string_view word, schema::Language lang, std::string& out) {
  sb_stemmer* stemmer = t_stemmers.get(lang);
  if (stemmer == nullptr || word.empty() || word.size() > static_cast<std::size_t>(INT_MAX)) {
    out.assign(word);
    return;
  }
  const sb_symbol* stem = sb_stemmer_stem(
      stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (stem == nullptr) {  // out of memory inside libstemmer
    out.assign(word);
    return;
  }
  out.assign(reinterpret_cast<const char*>(stem),
             static_cast<std::size_t>(sb_stemmer_length(stemmer)));
}

std::string stem_word(std::string_view word, schema::Language lang) {
  std::string out;
  stem_word_into(word, lang, out);
  return out;
}

}  // namespace halvex::stemming
