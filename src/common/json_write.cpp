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

namespace halvex::common {
namespace {

// Shortest round-trip digits of a finite non-zero float, via to_chars'
// scientific form "[-]d[.ddd]e±XX".
struct Decimal {
  bool negative = false;
  char digits[32];
  int ndigits = 0;
  int exponent = 0;  // power of ten of the first digit
};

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

void append_fixed(std::string& out, const Decimal& d) {
  char buf[400];
  char* p = buf;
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
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void append_scientific(std::string& out, const Decimal& d) {
  char buf[48];
  char* p = buf;
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.ndigits > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, d.ndigits - 1);
    p += d.ndigits - 1;
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  p = std::to_chars(p, buf + sizeof buf, d.exponent < 0 ? -d.exponent : d.exponent).ptr;
  out.append(buf, static_cast<std::size_t>(p - buf));
}

template <class F>
void append_float(std::string& out, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  Decimal d = decompose(v);
  if (d.exponent >= lo && d.exponent <= hi) {
    append_fixed(out, d);
  } else {
    append_scientific(out, d);
  }
}

// 0: copy; 1: short escape in kShortEscape; 2: \u00xx.
constexpr std::array<std::uint8_t, 256> kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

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

void append_json_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_json_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

void append_json_u64(std::string& out, std::uint64_t v) {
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
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t below = (w - ones * 0x20) & ~w & highs;
  return (below | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    // Skip eight plain bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_escape(w)) break;
      p += 8;
    }
    if (p >= end) break;
    std::uint8_t cls = kEscapeClass[static_cast<unsigned char>(*p)];
    if (cls == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    unsigned char c = static_cast<unsigned char>(*p);
    if (cls == 1) {
      char esc[2] = {'\\', short_escape(c)};
      out.append(esc, 2);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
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
  out_.reserve(reserve);
  stack_.reserve(16);
}

JsonWriter::JsonWriter(JsonStyle style, std::string&& buffer)
    : out_(std::move(buffer)), style_(style) {
  stack_.reserve(16);
}

void JsonWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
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
  if (top & 2) out_.push_back(',');
  top |= 2;
  if (style_ == JsonStyle::Pretty) newline_indent(stack_.size());
}

void JsonWriter::key(std::string_view k) {
  assert(!stack_.empty() && (stack_.back() & 1) && !after_key_);
  std::uint8_t& top = stack_.back();
  if (top & 2) out_.push_back(',');
  top |= 2;
  if (style_ == JsonStyle::Pretty) {
    newline_indent(stack_.size());
    append_json_string(out_, k);
    out_.append(": ", 2);
  } else {
    append_json_string(out_, k);
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(1);
}

void JsonWriter::end_object() {
  assert(!stack_.empty() && (stack_.back() & 1) && !after_key_);
  bool nonempty = stack_.back() & 2;
  stack_.pop_back();
  if (nonempty && style_ == JsonStyle::Pretty) newline_indent(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
}

void JsonWriter::end_array() {
  assert(!stack_.empty() && !(stack_.back() & 1));
  bool nonempty = stack_.back() & 2;
  stack_.pop_back();
  if (nonempty && style_ == JsonStyle::Pretty) newline_indent(stack_.size());
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_.append("null", 4);
}

void JsonWriter::boolean(bool v) {
  before_value();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  append_json_u64(out_, v);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  append_json_i64(out_, v);
}

void JsonWriter::f64(double v) {
  before_value();
  append_json_f64(out_, v);
}

void JsonWriter::f32(float v) {
  before_value();
  append_json_f32(out_, v);
}

void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::value(const boost::json::value& v) { write_value_sorted(v); }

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
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      begin_object();
      // Members in byte order of their keys; small objects sort on the stack.
      using Kv = const boost::json::key_value_pair*;
      Kv small[16];
      std::vector<Kv> large;
      Kv* first = small;
      if (obj.size() > 16) {
        large.resize(obj.size());
        first = large.data();
      }
      std::size_t n = 0;
      for (const auto& kv : obj) first[n++] = &kv;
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
      break;
    }
  }
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  if (style_ == JsonStyle::Compact) {
    out_.append(json);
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
        const char* s = p++;
        while (p < end && *p != '"') p += (*p == '\\') ? 2 : 1;
        if (p < end) ++p;
        out_.append(s, static_cast<std::size_t>(std::min(p, end) - s));
        break;
      }
      case '{':
      case '[': {
        const char* q = next_non_ws(p + 1);
        if (q < end && (*q == '}' || *q == ']')) {
          out_.push_back(c);
          out_.push_back(*q);
          p = q + 1;
        } else {
          out_.push_back(c);
          newline_indent(++depth);
          ++p;
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline_indent(depth);
        out_.push_back(c);
        ++p;
        break;
      case ',':
        out_.push_back(',');
        newline_indent(depth);
        ++p;
        break;
      case ':':
        out_.append(": ", 2);
        ++p;
        break;
      default:
        out_.push_back(c);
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
void JsonWriter::member_value(std::string_view k, const boost::json::value& v) {
  key(k);
  value(v);
}

std::string JsonWriter::take() {
  std::string s = std::move(out_);
  out_ = std::string();
  stack_.clear();
  after_key_ = false;
  wrote_top_ = false;
  return s;
}

void JsonWriter::clear() {
  out_.clear();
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
  JsonWriter w(style, std::move(out));
  w.value(v);
  out = w.take();
}

}  // namespace halvex::common
