// fold_to_ascii. Non-ASCII characters go through ICU's "Any-Latin; Latin-ASCII"
// with our overrides placed in front: a Russian-style romanisation of Cyrillic
// (plain ICU gives ж -> z), the euro sign, and silent Cyrillic signs and the
// kana length mark. A character whose output still holds non-ASCII is retried
// on its compatibility decomposition (² -> 2, ™ -> TM); what then remains is "[?]".
//
// One transliterator serves the process behind a mutex (creating one costs ~15 ms
// and ~1 MB in tens of thousands of small blocks, and ICU transliterators are not
// safe to share unlocked). Each thread keeps a cache from character to its ASCII
// form, so a character meets the lock once per thread.
#include "text/ascii_fold.hpp"

#include <absl/container/flat_hash_map.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "text/case_mapping.hpp"
#include "text/utf8.hpp"

namespace halvex::text {
namespace {

constexpr const char* kRules =
    "а > a; б > b; в > v; г > g; д > d; е > e; ё > yo; ж > zh; з > z; и > i; й > y;"
    "к > k; л > l; м > m; н > n; о > o; п > p; р > r; с > s; т > t; у > u; ф > f;"
    "х > kh; ц > ts; ч > ch; ш > sh; щ > shch; ъ > ; ы > y; ь > ; э > e; ю > yu; я > ya;"
    "і > i; ї > yi; є > ye; ґ > g; ў > u; ђ > dj; ј > j; љ > lj; њ > nj; ћ > c; џ > dz;"
    "ѓ > gj; ќ > kj; ѕ > dz;"
    "€ > EUR; ー > ;"
    "::Any-Latin; ::Latin-ASCII;";

constexpr std::string_view kUnknown = "[?]";
// Bounds the per-thread cache; a text of every script still stays well below it.
constexpr std::size_t kCacheLimit = 1 << 16;

bool is_mark(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

class Transliteration {
 public:
  Transliteration() {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse_error;
    translit_.reset(icu::Transliterator::createFromRules(
        "halvex-ascii", icu::UnicodeString::fromUTF8(kRules), UTRANS_FORWARD, parse_error, status));
    if (U_FAILURE(status)) translit_.reset();
    status = U_ZERO_ERROR;
    nfkd_ = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) nfkd_ = nullptr;
  }

  // The ASCII form of one non-ASCII character (already lower-cased). Not thread-safe.
  std::string compute(UChar32 cp) {
    std::string out;
    if (translit_ != nullptr) {
      icu::UnicodeString u(cp);
      translit_->transliterate(u);
      if (ascii_without_marks(u, out)) return finish_ideograph(cp, std::move(out));
      if (nfkd_ != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString decomposed = nfkd_->normalize(icu::UnicodeString(cp), status);
        if (U_SUCCESS(status)) {
          translit_->transliterate(decomposed);
          if (ascii_without_marks(decomposed, out) && !out.empty()) return out;
        }
      }
    }
    if (is_mark(cp)) return {};
    return std::string(kUnknown);
  }

 private:
  // ASCII text of `u` once its combining marks are dropped; false when other
  // non-ASCII characters remain.
  static bool ascii_without_marks(const icu::UnicodeString& u, std::string& out) {
    out.clear();
    for (int32_t i = 0; i < u.length();) {
      const UChar32 c = u.char32At(i);
      i += U16_LENGTH(c);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (!is_mark(c)) {
        return false;
      }
    }
    return true;
  }

  // An ideograph reads as a capitalised syllable followed by a space.
  static std::string finish_ideograph(UChar32 cp, std::string s) {
    if (s.empty() || !u_hasBinaryProperty(cp, UCHAR_UNIFIED_IDEOGRAPH)) return s;
    if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - ('a' - 'A'));
    if (s.back() != ' ') s.push_back(' ');
    return s;
  }

  std::unique_ptr<icu::Transliterator> translit_;
  const icu::Normalizer2* nfkd_ = nullptr;  // owned by ICU
};

// The one transliterator, made on first use and never destroyed (threads may fold during
// static destruction); it is not thread-safe, so every use holds the lock.
std::string shared_fold(char32_t cp) {
  static Transliteration* const shared = new Transliteration;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return shared->compute(static_cast<UChar32>(cp));
}

// One character of each script whose rules the transliterator compiles on first sight: Han
// alone takes ~160 ms, Latin (the rules themselves) ~25 ms, the others 1 to 5 ms each.
constexpr char32_t kScriptSamples[] = {
    U'\u00e9', U'\u03b1', U'\u0430', U'\u6f22', U'\u3072', U'\u30ab', U'\ud55c',
    U'\u0639', U'\u05e2', U'\u0e44', U'\u0939', U'\u10d0', U'\u0561',
};

// The ASCII forms this thread has seen, in front of the shared transliterator.
class FoldCache {
 public:
  const std::string& of(char32_t cp) {
    auto it = cache_.find(cp);
    if (it != cache_.end()) return it->second;
    if (cache_.size() >= kCacheLimit) cache_.clear();
    return cache_.emplace(cp, shared_fold(cp)).first->second;
  }

 private:
  absl::flat_hash_map<char32_t, std::string> cache_;
};

FoldCache& thread_transliteration() {
  thread_local FoldCache t;
  return t;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void append_piece(std::string_view piece, std::size_t base, std::string& out) {
  if (piece.empty()) return;
  if (piece.front() == ' ' && out.size() > base && out.back() == ' ') out.pop_back();
  out.append(piece);
}

void append_ascii_lower(std::string_view s, std::string& out) {
  const std::size_t base = out.size();
  out.append(s);
  for (std::size_t i = base; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

void transliterate_into(std::string_view lowered, std::size_t base, std::string& out) {
  FoldCache& translit = thread_transliteration();
  std::size_t i = 0;
  while (i < lowered.size()) {
    const auto b = static_cast<unsigned char>(lowered[i]);
    if (b < 0x80) {
      const char c = static_cast<char>(b);
      append_piece(std::string_view(&c, 1), base, out);
      ++i;
      continue;
    }
    const DecodedChar d = decode_utf8(lowered.substr(i));
    if (d.cp == kReplacementChar && d.len == 1) {
      append_piece(kUnknown, base, out);
    } else {
      append_piece(translit.of(d.cp), base, out);
    }
    i += d.len;
  }
  // Trim the appended part.
  std::size_t end = out.size();
  while (end > base && is_space(out[end - 1])) --end;
  std::size_t start = base;
  while (start < end && is_space(out[start])) ++start;
  out.resize(end);
  out.erase(base, start - base);
}

}  // namespace

void fold_lowercased_to_ascii(std::string_view lowercased, std::string& out) {
  if (is_ascii(lowercased)) {
    append_ascii_lower(lowercased, out);
    return;
  }
  transliterate_into(lowercased, out.size(), out);
}

void prepare_ascii_fold_in_background() {
  try {
    std::thread([] {
      for (const char32_t cp : kScriptSamples) shared_fold(cp);
    }).detach();
  } catch (const std::system_error&) {  // no thread to spare: made on first use instead
  }
}

void fold_to_ascii(std::string_view s, std::string& out) {
  if (is_ascii(s)) {
    append_ascii_lower(s, out);
    return;
  }
  const std::string lowered = to_lowercase(s);
  transliterate_into(lowered, out.size(), out);
}

}  // namespace halvex::text
