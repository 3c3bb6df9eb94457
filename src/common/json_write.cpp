// JSON writer: number and string forms, compact and pretty layouts.
#include "common/json_write.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvex::common {
namespace {

// Shortest round-trip digits of a finite non-zero float, via to_chars'
// scientific form "[-]d[.ddd]e±XX".
struct Decimal {
  bool negative = false;
  // Not null-terminated; only the first ndigits entries are set. The shortest form of a double
  // needs at most 17.
  char digits[32];
  int ndigits = 0;
  int exponent = 0;  // power of ten of the first digit
};

// The type of `v` matters: to_chars picks the shortest digits for that width. 0.1f yields the
// single digit 1, while the same value widened to double would need many more. Callers must
// therefore not convert a float before this point.
template <class F>
Decimal decompose(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // Collects the digits without the point, so "1.25e+02" becomes digits 125 with exponent 2,
  // meaning 1.25 times 10 to the 2.
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.ndigits++] = *p;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg_exp ? -e : e;
  // to_chars never yields trailing zeros in the shortest form, but be safe.
  while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
  return d;
}

// Longest float text: a sign, 17 digits, "0." and 5 zeros, or 16 integer
// digits and ".0", or the scientific form; 48 bytes leave room.
constexpr std::size_t kMaxFloatText = 48;

// Places the decimal point by the exponent and returns the end of the text. With digits 125,
// exponent -3 gives "0.00125", exponent 1 gives "12.5" and exponent 4 gives "12500.0". A digit
// always stands on both sides of the point. The caller must bound the exponent, since the zero
// padding grows with it.
char* fixed_into(char* p, const Decimal& d) {
  if (d.negative) *p++ = '-';
  if (d.exponent < 0) {
    *p++ = '0';
    *p++ = '.';
    for (int i = 0; i < -d.exponent - 1; ++i) *p++ = '0';
    std::memcpy(p, d.digits, d.ndigits);
    p += d.ndigits;
  } else {
    int int_digits = d.exponent + 1;
    if (d.ndigits <= int_digits) {
      std::memcpy(p, d.digits, d.ndigits);
      p += d.ndigits;
      for (int i = d.ndigits; i < int_digits; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, d.digits, int_digits);
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, d.digits + int_digits, d.ndigits - int_digits);
      p += d.ndigits - int_digits;
    }
  }
  return p;
}

// The exponent has an explicit sign but no leading zeros, unlike the to_chars form it was parsed
// from: "1.5e-07" comes out as "1.5e-7". A single digit gets no point, as in "1e+16".
char* scientific_into(char* p, const Decimal& d) {
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, d.ndigits - 1);
    p += d.ndigits - 1;
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  return std::to_chars(p, p + 8, d.exponent < 0 ? -d.exponent : d.exponent).ptr;
}

// Writes the float's text at p (room for kMaxFloatText bytes).
template <class F>
char* float_into(char* p, F v, int lo, int hi) {
  // JSON has no spelling for NaN or the infinities. They must leave here, because decompose relies
  // on finding an 'e' in the text.
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  // Negative zero compares equal to zero, so its sign has to be asked for separately; it is
  // written "-0.0".
  if (v == 0) {
    if (std::signbit(v)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  Decimal d = decompose(v);
  // Both bounds are inclusive. For doubles, 1e15 is written "1000000000000000.0" and 1e16 is
  // written "1e+16".
  return d.exponent >= lo && d.exponent <= hi ? fixed_into(p, d) : scientific_into(p, d);
}

constexpr int kF64Low = -5, kF64High = 15;
constexpr int kF32Low = -6, kF32High = 12;

// 0: copy; 1: short escape in kShortEscape; 2: \u00xx.
constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  // Every control byte first gets the long form; the next line then overrides the five that have a
  // short one, so the order matters. Bytes from 0x80 up stay 0, which lets UTF-8 sequences through
  // unchanged.
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

// Gives the letter after the backslash. Meant only for bytes of class 1: a byte without its own
// case is returned as itself, which is right for the quote and the backslash.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return static_cast<char>(c);  // '"' and '\\'
  }
}

}  // namespace

void append_json_f64(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<std::size_t>(float_into(buf, v, kF64Low, kF64High) - buf));
}

void append_json_f32(std::string& out, float v) {
  char buf[kMaxFloatText];
  out.append(buf, static_cast<std::size_t>(float_into(buf, v, kF32Low, kF32High) - buf));
}

void append_json_u64(std::string& out, std::uint64_t v) {
  // The longest 64-bit values, unsigned or signed with the minus, take 20 characters, so to_chars
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_json_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {
// Whether any of the 8 bytes of `w` is below 0x20, '"' or '\\'.
inline bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows and sets its high bit; `& ~x` discards bytes whose high
  // bit was already set. XOR with a repeated character turns each match into a zero byte, so one
  // test serves for both '"' and '\\'.
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // The same trick with 0x20 in place of 1. A borrow can also mark a byte above a real match, but
  // it never starts without one, so the yes or no answer is exact even though the marked positions
  // are not.
  std::uint64_t below = (w - ones * 0x20) & ~w & highs;
  return (below | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

// Writes the escaped bytes of src[0, n) to dst, which has room for 6n bytes.
char* escape_into(char* dst, const char* p, std::size_t n) {
  const char* end = p + n;
  while (p < end) {
#if defined(__SSE2__)
    // Copy sixteen plain bytes at a time, then the plain bytes before the first to escape.
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // SSE2 has no unsigned byte "less than". min(x, 0x1f) == x holds exactly for bytes up to
      // 0x1f, and bytes from 0x80 up are not mistaken for negative ones.
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
      const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
      const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
      const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash)));
      // Stored before the mask is tested. With at least 16 source bytes left, dst still has room
      // for 96, and whatever lies past the plain prefix is overwritten later or left outside the
      // returned length.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x);
      if (mask == 0) {
        dst += 16;
        p += 16;
        continue;
      }
      // Bit i of the mask stands for byte i, so the count of trailing zeros is the number of plain
      // bytes before the first one to escape. A mask of 0x0020 keeps five bytes and leaves p on
      // the sixth.
      const int plain = __builtin_ctz(static_cast<unsigned>(mask));
      dst += plain;
      p += plain;
      break;
    }
#endif
    // Copy eight plain bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      std::memcpy(dst, p, 8);
      dst += 8;
      p += 8;
    }
    if (p >= end) break;
    // With six bytes left, the words cover bytes 0 to 3 and 2 to 5; the shared bytes are written
    // twice with the same value. This needs k of at least 4, or the second load would start before
    // p.
    if (const std::size_t k = static_cast<std::size_t>(end - p); k >= 4 && k < 8) {
      // The last 4 to 7 bytes as two overlapping words of four.
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, end - 4, 4);
      if (!word_needs_escape(a | (std::uint64_t{b} << 32))) {
        std::memcpy(dst, p, 4);
        std::memcpy(dst + k - 4, end - 4, 4);
        return dst + k;
      }
    }
    // Reached when an escape is near or fewer than four bytes remain. One byte is handled, then
    // the outer loop tries the wide copies again.
    unsigned char c = static_cast<unsigned char>(*p++);
    std::uint8_t cls = kEscapeClass[c];
    if (cls == 0) {
      *dst++ = static_cast<char>(c);
    } else if (cls == 1) {
      dst[0] = '\\';
      dst[1] = short_escape(c);
      dst += 2;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      dst[0] = '\\';
      dst[1] = 'u';
      dst[2] = '0';
      dst[3] = '0';
      dst[4] = kHex[c >> 4];
      dst[5] = kHex[c & 15];
      dst += 6;
    }
  }
  return dst;
}

// Long strings are escaped in chunks so that the room asked for stays small.
constexpr std::size_t kEscapeChunk = 4096;

// Copies src[0, n), n at most 16, to dst when none of its bytes needs escaping, with
// overlapping loads and stores instead of a pass per byte; false (nothing written) otherwise.
inline bool copy_short_plain(char* dst, const char* src, std::size_t n) {
  // For 8 to 16 bytes, two words cover everything: with n = 11 they are bytes 0 to 7 and 3 to 10.
  // Both are loaded and checked before the first store, so a refusal leaves dst untouched.
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    if (word_needs_escape(a) || word_needs_escape(b)) return false;
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
    return true;
  }
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    if (word_needs_escape(a | (std::uint64_t{b} << 32))) return false;
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    return true;
  }
  // Nothing may be read for an empty string, whose data pointer can be null.
  if (n == 0) return true;
  const auto c0 = static_cast<unsigned char>(src[0]);
  // For one to three bytes the indexes 0, n / 2 and n - 1 reach every byte: 0,0,0 for n = 1, 0,1,1
  // for n = 2 and 0,1,2 for n = 3.
  const auto c1 = static_cast<unsigned char>(src[n / 2]);
  const auto c2 = static_cast<unsigned char>(src[n - 1]);
  // The other five bytes are 'A', which needs no escaping.
  const std::uint64_t w =
      0x4141414141000000ull | c0 | (std::uint64_t{c1} << 8) | (std::uint64_t{c2} << 16);
  if (word_needs_escape(w)) return false;
  dst[0] = static_cast<char>(c0);
  dst[n / 2] = static_cast<char>(c1);
  dst[n - 1] = static_cast<char>(c2);
  return true;
}

}  // namespace

// Each byte is escaped on its own, so a chunk border inside a UTF-8 sequence does no harm, and
// neither does splitting a string over several calls. `s` must not view into `out`, whose buffer
// may move as it grows.
void append_json_string_part(std::string& out, std::string_view s) {
  for (std::size_t off = 0; off < s.size(); off += kEscapeChunk) {
    std::size_t n = std::min(kEscapeChunk, s.size() - off);
    std::size_t old = out.size();
    // Asks for the worst case of six bytes per source byte, at most 24576 per chunk, without
    // zeroing it first. The value returned by the lambda becomes the new size, so unused room is
    // cut off again.
    out.resize_and_overwrite(old + 6 * n, [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(escape_into(buf + old, s.data() + off, n) - buf);
    });
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_json_string_part(out, s);
  out.push_back('"');
}

std::string format_json_f64(double v) {
  std::string s;
  append_json_f64(s, v);
  return s;
}

std::string format_json_f32(float v) {
  std::string s;
  append_json_f32(s, v);
  return s;
}

JsonWriter::JsonWriter(JsonStyle style, std::size_t reserve) : style_(style) {
  // The reserve becomes size, not just capacity, because tail() hands out only bytes within
  // out_.size(). len_ stays 0, so none of it counts as text.
  out_.resize_and_overwrite(reserve, [](char*, std::size_t size) { return size; });
  stack_.reserve(16);
}

// out_ is declared before len_ and so is initialised first; len_ then takes the length of the
// moved-in text, and writing continues after it. That text does not count as a value: done() stays
// false until one is written.
JsonWriter::JsonWriter(JsonStyle style, std::string&& buffer)
    : out_(std::move(buffer)), len_(out_.size()), style_(style) {
  stack_.reserve(16);
}

void JsonWriter::grow(std::size_t n) {
  // Doubling keeps the copying cost per byte constant over many small appends, `len_ + n` covers
  // one large request and 256 starts an empty buffer. Pointers from an earlier tail() are invalid
  // after this.
  std::size_t want = std::max({out_.size() * 2, len_ + n, std::size_t{256}});
  out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
}

void JsonWriter::put(const char* s, std::size_t n) {
  std::memcpy(tail(n), s, n);
  len_ += n;
}

void JsonWriter::put_string(std::string_view s) {
  if (s.size() <= 16) {
    // Room for the worst case of six bytes per character and two quotes. The plain copy goes one
    // byte in, leaving space for the opening quote; if it refuses, len_ has not moved and the
    // general path below starts again at the same place.
    char* const d = tail(6 * s.size() + 2);
    if (copy_short_plain(d + 1, s.data(), s.size())) {
      d[0] = '"';
      d[s.size() + 1] = '"';
      len_ += s.size() + 2;
      return;
    }
  }
  if (s.size() <= kEscapeChunk) {
    // One request for room: the quotes and the escaped bytes.
    char* const start = tail(6 * s.size() + 2);
    char* d = start;
    *d++ = '"';
    d = escape_into(d, s.data(), s.size());
    *d++ = '"';
    len_ += static_cast<std::size_t>(d - start);
    return;
  }
  put('"');
  // Beyond 4096 bytes, room is requested per chunk, so a long plain string does not demand six
  // times its whole length at once.
  for (std::size_t off = 0; off < s.size(); off += kEscapeChunk) {
    std::size_t n = std::min(kEscapeChunk, s.size() - off);
    char* start = tail(6 * n);
    len_ += static_cast<std::size_t>(escape_into(start, s.data() + off, n) - start);
  }
  put('"');
}

// Two spaces per level, so depth 3 appends a line break and six spaces.
void JsonWriter::newline_indent(std::size_t depth) {
  char* p = tail(1 + depth * 2);
  *p = '\n';
  std::memset(p + 1, ' ', depth * 2);
  len_ += 1 + depth * 2;
}

// Must run once before every value, containers included. It writes the separator the position
// calls for: nothing after a key or at top level, a comma and line break between array elements.
void JsonWriter::before_value() {
  // key() has already written the comma, the indentation and the colon for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) {
    assert(!wrote_top_);
    wrote_top_ = true;
    return;
  }
  std::uint8_t& top = stack_.back();
  assert(!(top & 1) && "object members need a key");
  // Bit 1 is still clear for the first element, which therefore gets no comma; setting it
  // afterwards also tells the closing call that the container is not empty.
  if (top & 2) put(',');
  top |= 2;
  if (style_ == JsonStyle::Pretty) newline_indent(stack_.size());
}

// Does for object members what before_value() does for array elements, then sets after_key_ so
// that the value follows on the same line.
void JsonWriter::key(std::string_view k) {
  assert(!stack_.empty() && (stack_.back() & 1) && !after_key_);
  std::uint8_t& top = stack_.back();
  if (top & 2) put(',');
  top |= 2;
  if (style_ == JsonStyle::Pretty) {
    newline_indent(stack_.size());
    put_string(k);
    put(": ", 2);
  } else {
    put_string(k);
    put(':');
  }
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  put('{');
  // Pushed only after before_value(), which must see the parent's entry and not the new one.
  stack_.push_back(1);
}

void JsonWriter::end_object() {
  assert(!stack_.empty() && (stack_.back() & 1) && !after_key_);
  bool nonempty = stack_.back() & 2;
  // Popped before indenting, so the closing bracket lines up with the line that opened the
  // container. An empty object skips the line break and stays "{}".
  stack_.pop_back();
  if (nonempty && style_ == JsonStyle::Pretty) newline_indent(stack_.size());
  put('}');
}

void JsonWriter::begin_array() {
  before_value();
  put('[');
  stack_.push_back(0);
}

void JsonWriter::end_array() {
  assert(!stack_.empty() && !(stack_.back() & 1));
  bool nonempty = stack_.back() & 2;
  stack_.pop_back();
  if (nonempty && style_ == JsonStyle::Pretty) newline_indent(stack_.size());
  put(']');
}

void JsonWriter::null() {
  before_value();
  put("null", 4);
}

void JsonWriter::boolean(bool v) {
  before_value();
  if (v) {
    put("true", 4);
  } else {
    put("false", 5);
  }
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  char* p = tail(24);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  char* p = tail(24);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void JsonWriter::f64(double v) {
  before_value();
  // float_into writes without checking bounds, so the full maximum is requested even for short
  // numbers; len_ advances only by what was used.
  char* p = tail(kMaxFloatText);
  len_ += static_cast<std::size_t>(float_into(p, v, kF64Low, kF64High) - p);
}

void JsonWriter::f32(float v) {
  before_value();
  char* p = tail(kMaxFloatText);
  len_ += static_cast<std::size_t>(float_into(p, v, kF32Low, kF32High) - p);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  put_string(v);
}

void JsonWriter::value(const boost::json::value& v) { write_value_sorted(v); }

void JsonWriter::value(const boost::json::object& v) { write_object_sorted(v); }

// Recurses through the public calls, so commas, indentation and number forms match hand-written
// output. Recursion is as deep as the value is nested.
void JsonWriter::write_value_sorted(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      i64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      u64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      f64(v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array: {
      begin_array();
      for (const auto& e : v.get_array()) write_value_sorted(e);
      end_array();
      break;
    }
    case boost::json::kind::object:
      write_object_sorted(v.get_object());
      break;
  }
}

void JsonWriter::write_object_sorted(const boost::json::object& obj) {
  begin_object();
  // Members in byte order of their keys; small objects sort on the stack.
  using Kv = const boost::json::key_value_pair*;
  // The pointers refer to members inside `obj`, so nothing is copied. The vector takes over from
  // 17 members on.
  Kv small[16];
  std::vector<Kv> large;
  Kv* first = small;
  if (obj.size() > 16) {
    large.resize(obj.size());
    first = large.data();
  }
  std::size_t n = 0;
  for (const auto& kv : obj) first[n++] = &kv;
  // Keys are unique within an object, so an unstable sort still gives one fixed order. string_view
  // compares bytes as unsigned: "B" sorts before "a", "a10" before "a2", and non-ASCII keys after
  // ASCII ones.
  std::sort(first, first + n, [](Kv a, Kv b) {
    auto ka = a->key();
    auto kb = b->key();
    return std::string_view(ka.data(), ka.size()) < std::string_view(kb.data(), kb.size());
  });
  for (std::size_t i = 0; i < n; ++i) {
    auto k = first[i]->key();
    key(std::string_view(k.data(), k.size()));
    write_value_sorted(first[i]->value());
  }
  end_object();
}

// `json` must be one complete, valid value; it is not parsed or checked. In pretty style,
// {"a":[1,2]} is laid out by reacting to brackets, commas and colons, while whitespace outside
// strings is dropped and numbers keep their exact spelling.
void JsonWriter::raw_value(std::string_view json) {
  before_value();
  if (style_ == JsonStyle::Compact) {
    put(json.data(), json.size());
    return;
  }
  // Re-indent valid compact (or any) JSON lexically, keeping member order.
  std::size_t depth = stack_.size();
  const char* p = json.data();
  const char* end = p + json.size();
  auto next_non_ws = [&](const char* q) {
    while (q < end && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
    return q;
  };
  while (p < end) {
    char c = *p;
    switch (c) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        ++p;
        break;
      case '"': {
        // Strings are copied whole so that brackets, commas and spaces inside them are not taken
        // for structure. A backslash skips two bytes, which keeps an escaped quote from ending the
        // string; that step can pass `end`, hence the min below.
        const char* s = p++;
        while (p < end && *p != '"') p += (*p == '\\') ? 2 : 1;
        if (p < end) ++p;
        put(s, static_cast<std::size_t>(std::min(p, end) - s));
        break;
      }
      case '{':
      case '[': {
        // Looks past whitespace for an immediate close, so "{ }" is written as "{}" with no line
        // break and no change of depth.
        const char* q = next_non_ws(p + 1);
        if (q < end && (*q == '}' || *q == ']')) {
          put(c);
          put(*q);
          p = q + 1;
        } else {
          put(c);
          newline_indent(++depth);
          ++p;
        }
        break;
      }
      case '}':
      case ']':
        // The guard keeps the unsigned depth from wrapping around.
        if (depth > 0) --depth;
        newline_indent(depth);
        put(c);
        ++p;
        break;
      case ',':
        put(',');
        newline_indent(depth);
        ++p;
        break;
      case ':':
        put(": ", 2);
        ++p;
        break;
      default:
        put(c);
        ++p;
    }
  }
}

void JsonWriter::member_null(std::string_view k) {
  key(k);
  null();
}
void JsonWriter::member_bool(std::string_view k, bool v) {
  key(k);
  boolean(v);
}
void JsonWriter::member_u64(std::string_view k, std::uint64_t v) {
  key(k);
  u64(v);
}
void JsonWriter::member_i64(std::string_view k, std::int64_t v) {
  key(k);
  i64(v);
}
void JsonWriter::member_f64(std::string_view k, double v) {
  key(k);
  f64(v);
}
void JsonWriter::member_f32(std::string_view k, float v) {
  key(k);
  f32(v);
}
void JsonWriter::member_string(std::string_view k, std::string_view v) {
  key(k);
  string(v);
}
// An empty list is written as [], not left out.
void JsonWriter::member_strings(std::string_view k, const std::vector<std::string>& list) {
  key(k);
  begin_array();
  for (const std::string& s : list) string(s);
  end_array();
}
void JsonWriter::member_value(std::string_view k, const boost::json::value& v) {
  key(k);
  value(v);
}

void JsonWriter::member_value(std::string_view k, const boost::json::object& v) {
  key(k);
  value(v);
}

std::string JsonWriter::take() {
  // Cuts off the spare room, which would otherwise be part of the returned string.
  out_.resize(len_);
  std::string s = std::move(out_);
  // A moved-from string has unspecified content, so out_ is made empty to match len_ = 0. The
  // writer can then be used again in the same style, but with a new buffer.
  out_ = std::string();
  len_ = 0;
  stack_.clear();
  after_key_ = false;
  wrote_top_ = false;
  return s;
}

void JsonWriter::clear() {
  // out_ keeps its size as spare room, so the next text reuses it without growing.
  len_ = 0;
  stack_.clear();
  after_key_ = false;
  wrote_top_ = false;
}

std::string write_json(const boost::json::value& v, JsonStyle style) {
  std::string out;
  write_json(out, v, style);
  return out;
}

void write_json(std::string& out, const boost::json::value& v, JsonStyle style) {
  // Moves the caller's buffer into the writer and back, so the value is appended to the existing
  // text and the capacity is reused.
  JsonWriter w(style, std::move(out));
  w.value(v);
  out = w.take();
}

}  // namespace halvex::common
