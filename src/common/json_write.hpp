// JSON output: exact number and string forms, compact and pretty layouts,
// records member by member and generic values with sorted keys.
//
// Number forms. Floats use the shortest digits that read back as the same
// value of their width. 64-bit floats whose decimal exponent lies in -5..15
// (32-bit floats: -6..12) are written in fixed notation ("0.00001", "1234.0");
// others in scientific notation ("1e+16", "1.5e-7"). Zero is "0.0", NaN and
// the infinities are null. Strings escape '"', '\\' and every byte below 0x20
// (\b \t \n \f \r, others as \u00xx); everything else passes through as bytes.
//
// Pretty layout: every member and array element on its own line, two spaces of
// indentation per level, "key": value, closing bracket on its own line at the
// indentation of its opening line, empty containers as [] and {}, no trailing
// line break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace boost::json {
class value;
class object;
class array;
}  // namespace boost::json

namespace halvex::common {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

// Appends one number or string in its JSON form.
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);
void append_json_u64(std::string& out, std::uint64_t v);
void append_json_i64(std::string& out, std::int64_t v);
void append_json_string(std::string& out, std::string_view s);  // with the quotes
// The escaped bytes of `s` without the quotes: a long string written piece by piece.
void append_json_string_part(std::string& out, std::string_view s);

// The same as strings ("1e+16", "0.1", "null").
std::string format_json_f64(double v);
std::string format_json_f32(float v);

// Streaming writer. Containers and members are written in call order; the
// caller is responsible for well-formed nesting (checked only by assertions:
// `done()` tells whether exactly one complete value has been written).
//
//   JsonWriter w;                     // compact
//   w.begin_object();
//   w.member_u64("found", 3);
//   w.key("hits"); w.begin_array(); ... w.end_array();
//   w.end_object();
//   std::string body = w.take();
class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact, std::size_t reserve = 128);
  // Appends to `buffer`, keeping its content and capacity.
  JsonWriter(JsonStyle style, std::string&& buffer);

  JsonStyle style() const { return style_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // 64-bit form
  void f32(float v);   // 32-bit form (its own shortest digits and range)
  void string(std::string_view v);
  // A generic value, objects with keys in byte order at every level.
  void value(const boost::json::value& v);
  // The same for an object, without copying it into a value first.
  void value(const boost::json::object& v);
  // Already encoded compact JSON, inserted as one value as it stands (compact
  // style only: in pretty style it is re-read and written with indentation).
  void raw_value(std::string_view json);

  // key(k) followed by the value.
  void member_null(std::string_view k);
  void member_bool(std::string_view k, bool v);
  void member_u64(std::string_view k, std::uint64_t v);
  void member_i64(std::string_view k, std::int64_t v);
  void member_f64(std::string_view k, double v);
  void member_f32(std::string_view k, float v);
  void member_string(std::string_view k, std::string_view v);
  void member_strings(std::string_view k, const std::vector<std::string>& list);
  void member_value(std::string_view k, const boost::json::value& v);
  void member_value(std::string_view k, const boost::json::object& v);

  // True once one complete top-level value has been written.
  bool done() const { return stack_.empty() && wrote_top_; }
  // The text so far; `take` moves it out and resets the writer.
  const std::string& str() const {
    out_.resize(len_);
    return out_;
  }
  std::string take();
  // The length of the text so far.
  std::size_t size() const { return len_; }
  // Clears the text and state, keeping the buffer's capacity.
  void clear();

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void write_value_sorted(const boost::json::value& v);
  void write_object_sorted(const boost::json::object& obj);
  // Room for n more bytes at the end of the text; the caller then advances len_.
  char* tail(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *tail(1) = c;
    ++len_;
  }
  void put(const char* s, std::size_t n);
  void put_string(std::string_view s);

  // The text is out_[0, len_); out_'s size beyond len_ is spare room, so that
  // appends are plain stores (std::string's own appends are out-of-line calls).
  mutable std::string out_;
  std::size_t len_ = 0;
  // One entry per open container: bit 0 set for an object, bit 1 once it has
  // an element.
  std::vector<std::uint8_t> stack_;
  JsonStyle style_;
  bool after_key_ = false;
  bool wrote_top_ = false;
};

// A generic value as JSON text with object keys in byte order at every level.
std::string write_json(const boost::json::value& v, JsonStyle style = JsonStyle::Compact);
void write_json(std::string& out, const boost::json::value& v,
                JsonStyle style = JsonStyle::Compact);
inline std::string write_json_pretty(const boost::json::value& v) {
  return write_json(v, JsonStyle::Pretty);
}

}  // namespace halvex::common
