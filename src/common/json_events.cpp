// JsonEvents: JSON text (via Boost.JSON's SAX parser) or a JSON value turned
// into a flat event list; syntax messages and positions of tokens.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/json_text_limits.hpp"
#include "common/record_reader.hpp"

namespace halvex::common {

namespace {

// Line counts from 1. Column 0 means no byte to point at, which parse_into uses for an empty text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (1-based) of the byte at `offset`.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  std::size_t line_start = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start + 1;
  return p;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// Builds events from the SAX callbacks.
class JsonEventsBuilder {
 public:
  // Boost.JSON requires these limits from a handler. They match the 32-bit counts and lengths
  // stored in the events, so the casts below lose no bits.
  static constexpr std::size_t max_array_size = 0xffffffffu;
  static constexpr std::size_t max_object_size = 0xffffffffu;
  static constexpr std::size_t max_string_size = 0xffffffffu;
  static constexpr std::size_t max_key_size = 0xffffffffu;

  explicit JsonEventsBuilder(JsonEvents* out) : out_(out) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return begin(JsonEventKind::BeginObject); }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    return end(JsonEventKind::EndObject, n);
  }
  bool on_array_begin(boost::json::error_code&) { return begin(JsonEventKind::BeginArray); }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    return end(JsonEventKind::EndArray, n);
  }
  // The parser may hand over a string in pieces: the part callbacks append them to the arena and
  // the closing callback adds the last piece and makes the event. The running length it passes is
  // not needed, since string_start_ marks where the string began.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return part(s, ec);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return finish_string(JsonEventKind::Key, s, ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return part(s, ec);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    return finish_string(JsonEventKind::String, s, ec);
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    // Pieces gathered by on_number_part must be dropped here too, or they would lead the text of a
    // later double.
    number_.clear();
    JsonEvent& e = push(JsonEventKind::Int64);
    e.i = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    JsonEvent& e = push(JsonEventKind::Uint64);
    e.u = u;
    return true;
  }
  // The parser's own conversion may be off by one unit in the last place;
  // from_chars rounds correctly, so stored numbers read back unchanged.
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    // The text given here is just the last piece; the earlier ones in number_ go in front of it
    // before the whole number is converted again.
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    double exact = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), exact);
    // The parser's value stands unless from_chars succeeds and consumes the whole text, so an
    // out-of-range result falls through to the finiteness test below with d unchanged.
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) d = exact;
    number_.clear();
    if (!std::isfinite(d)) {  // 1e999: refused rather than read as infinity
      // Setting ec and returning false stops the parse; syntax_message words this code as "number
      // out of range".
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    JsonEvent& e = push(JsonEventKind::Double);
    e.d = d;
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    JsonEvent& e = push(JsonEventKind::Bool);
    e.b = b;
    return true;
  }
  bool on_null(boost::json::error_code&) {
    push(JsonEventKind::Null);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // Indices of the begin events whose containers are not closed yet, innermost last. After a
  // failed parse they tell syntax_message where the parser stood.
  const std::vector<std::uint32_t>& open() const { return open_; }

 private:
  // The reference holds until the next push, which may reallocate the list. For the same reason
  // open_ stores indices rather than pointers.
  JsonEvent& push(JsonEventKind kind) {
    JsonEvent& e = out_->events_.emplace_back();
    e.kind = kind;
    return e;
  }
  bool begin(JsonEventKind kind) {
    // The size before the push is the index the begin event is about to get.
    open_.push_back(static_cast<std::uint32_t>(out_->events_.size()));
    push(kind);
    return true;
  }
  bool end(JsonEventKind kind, std::size_t n) {
    // Links the two ends of a container by index and gives both the element count. For [1,2] the
    // events are begin 0, the numbers 1 and 2, and end 3: event 0 gets end 3, event 3 gets end 0,
    // and both get count 2. A reader can thus jump over a container without walking it.
    std::uint32_t b = open_.back();
    open_.pop_back();
    JsonEvent& e = push(kind);
    e.count = static_cast<std::uint32_t>(n);
    std::uint32_t idx = static_cast<std::uint32_t>(out_->events_.size() - 1);
    JsonEvent& be = out_->events_[b];
    be.count = static_cast<std::uint32_t>(n);
    be.end = idx;
    e.end = b;
    return true;
  }
  // Strings are unescaped into the arena, whose capacity (the text's size)
  // is never exceeded: an unescaped string is never longer than its text.
  bool part(boost::json::string_view s, boost::json::error_code& ec) {
    std::string& a = out_->arena_;
    // Earlier events hold raw pointers into the arena, so growing it would leave them dangling.
    // The parse fails instead, with a borrowed error code that syntax_message words as "string too
    // long".
    if (a.size() + s.size() > a.capacity()) {
      ec = boost::json::error::exception;
      return false;
    }
    a.append(s.data(), s.size());
    return true;
  }
  bool finish_string(JsonEventKind kind, boost::json::string_view s, boost::json::error_code& ec) {
    if (!part(s, ec)) return false;
    std::string& a = out_->arena_;
    JsonEvent& e = push(kind);
    // The string is everything appended since string_start_. After "ab" and then "cde", the first
    // event has offset 0 and length 2, the second offset 2 and length 3. Strings lie back to back
    // without a terminator, so str must be read together with len.
    e.str = a.data() + string_start_;
    e.len = static_cast<std::uint32_t>(a.size() - string_start_);
    string_start_ = a.size();
    return true;
  }

  JsonEvents* out_;
  std::vector<std::uint32_t> open_;
  std::string number_;  // earlier parts of a number split across buffers
  // Arena offset where the string now being received begins; it starts at 0 because parse_into
  // clears the arena and makes a new builder for each parse.
  std::size_t string_start_ = 0;
};

namespace {

// Whether `offset` lies inside a string literal of `text` (a lexical scan).
bool inside_string(std::string_view text, std::size_t offset) {
  // The byte at offset itself is not examined, so an offset on a closing quote still counts as
  // inside, and one on an opening quote as outside.
  bool in = false;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (in) {
      if (c == '\\') {
        // Steps over the escaped byte, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in = false;
      }
    } else if (c == '"') {
      in = true;
    }
  }
  return in;
}

char prev_non_ws(std::string_view text, std::size_t offset) {
  while (offset > 0) {
    char c = text[--offset];
    if (!is_ws(c)) return c;
  }
  // Zero stands for no such byte: the text before offset is empty or all whitespace.
  return 0;
}

// Words for a syntax error, from the parser's code and the state the events
// describe at that point.
std::string syntax_message(boost::json::error_code ec, std::string_view text, std::size_t offset,
                           const JsonEvents& ev, const std::vector<std::uint32_t>& open,
                           std::size_t max_depth) {
  using err = boost::json::error;
  // Codes that settle the message by themselves come first; the tests further down look at the
  // text and would misread these cases.
  if (ec == err::too_deep) return "recursion limit exceeded";
  if (ec == err::extra_data) return "trailing characters";
  if (ec == err::exception) return "string too long";
  bool in_string = inside_string(text, offset);
  if (ec == err::incomplete) {
    if (in_string) return "EOF while parsing a string";
    // An unfinished text is described by its innermost open container: {"a":1 reports an object,
    // [1 a list, and blank text a value.
    if (open.empty()) return "EOF while parsing a value";
    return ev.events()[open.back()].kind == JsonEventKind::BeginObject
               ? "EOF while parsing an object"
               : "EOF while parsing a list";
  }
  if (ec == err::exponent_overflow) return "number out of range";
  if (ec == err::expected_hex_digit || ec == err::expected_utf16_escape ||
      ec == err::illegal_leading_surrogate || ec == err::illegal_trailing_surrogate) {
    return "invalid unicode code point";
  }
  if (in_string) {
    // The control character test precedes the backslash test, so a raw newline after a backslash
    // is reported as a control character.
    unsigned char c = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (offset > 0 && text[offset - 1] == '\\') return "invalid escape";
    if (c >= 0x80) return "invalid unicode code point";
    return "invalid escape";
  }
  (void)max_depth;
  // prev skips whitespace to find the last separator, while before is the directly adjacent byte,
  // which shows whether the error sits within a number.
  char prev = prev_non_ws(text, offset);
  char cur = offset < text.size() ? text[offset] : 0;
  char before = offset > 0 ? text[offset - 1] : 0;
  auto numeric = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e' || c == 'E' || c == '+';
  };
  // In [01] with the offset on the 1, both neighbours are numeric, so this reports a bad number
  // instead of a missing comma.
  if (numeric(before) && numeric(cur)) return "invalid number";
  if (before == '.' || before == 'e' || before == 'E' || before == '+' || before == '-') {
    return "invalid number";
  }
  // With no container open, either nothing has been read yet or the top-level value is already
  // complete.
  if (open.empty()) {
    return ev.events().empty() ? "expected value" : "trailing characters";
  }
  bool in_object = ev.events()[open.back()].kind == JsonEventKind::BeginObject;
  // An open container has at least its own begin event in the list, so back() is valid here.
  const JsonEvent& last = ev.events().back();
  if (in_object) {
    // A key is due right after the brace or a comma. {"a":1,} stops on the closing brace after a
    // comma and gives "trailing comma"; {1 gives "key must be a string".
    if (last.kind == JsonEventKind::BeginObject || prev == ',') {
      return cur == '}' && prev == ',' ? "trailing comma" : "key must be a string";
    }
    // After a key, the colon decides: if it was already read, the value is at fault, otherwise the
    // colon itself is missing.
    if (last.kind == JsonEventKind::Key) {
      return prev == ':' ? "expected value" : "expected `:`";
    }
    return "expected `,` or `}`";
  }
  // The same choice for arrays: [1,] is a trailing comma, [1,x lacks a value, and [1 x falls
  // through to the missing separator.
  if (last.kind == JsonEventKind::BeginArray || prev == ',') {
    return cur == ']' && prev == ',' ? "trailing comma" : "expected value";
  }
  return "expected `,` or `]`";
}

}  // namespace

Result<JsonEvents> JsonEvents::parse(std::string_view text, std::size_t max_depth) {
  JsonEvents ev;
  if (auto st = parse_into(ev, text, max_depth); !st) return fail(std::move(st.error()));
  return ev;
}

Status JsonEvents::parse_into(JsonEvents& ev, std::string_view text, std::size_t max_depth) {
  // Checked before anything is cleared, so this refusal leaves ev as it was. A syntax error, by
  // contrast, leaves the events read up to that point.
  if (text.size() > kJsonMaxTextBytes) {
    return fail(ErrorKind::BadRequest, "input too large");
  }
  // Clearing keeps the capacity, so one JsonEvents can serve many parses without new allocations.
  // Strings of the previous parse become invalid.
  ev.events_.clear();
  ev.arena_.clear();
  ev.text_ = text;
  ev.has_text_ = true;
  // At least past the small-string buffer, so that the arena's bytes stay put
  // when the events are moved.
  ev.arena_.reserve(std::max<std::size_t>(text.size(), 64));
  // Just a first guess, capped at 65536: a 600-byte text reserves 104 events. Unlike the arena,
  // this list may grow, because events refer to each other by index.
  ev.events_.reserve(std::min<std::size_t>(text.size() / 6 + 4, std::size_t{1} << 16));
  boost::json::parse_options opts;
  opts.max_depth = max_depth;
  boost::json::basic_parser<JsonEventsBuilder> parser(opts, &ev);
  boost::json::error_code ec;
  // Passing false says that no more text follows, so an unfinished document ends in
  // error::incomplete. Text left over after a complete document is not an error to write_some,
  // hence the check of n below.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    std::size_t offset = n;
    if (ec == boost::json::error::extra_data) {
      while (offset < text.size() && is_ws(text[offset])) ++offset;
    }
    std::string msg = syntax_message(ec, text, offset, ev, parser.handler().open(), max_depth);
    Position p;
    if (ec == boost::json::error::incomplete) {
      // An unfinished text is reported at its last byte, not one past it: "[1" gives column 2.
      p = text.empty() ? Position{1, 0} : position_of(text, text.size() - 1);
    } else {
      p = position_of(text, offset);
    }
    return fail(ErrorKind::BadRequest,
                fmt::format("{} at line {} column {}", msg, p.line, p.column));
  }
  return {};
}

void JsonEvents::release_if_larger(std::size_t bytes) {
  // Measures capacity, not use, and swaps with empty containers because clear() would keep the
  // memory. The text is dropped whatever the size, so position() then answers {0, 0}.
  if (arena_.capacity() + events_.capacity() * sizeof(JsonEvent) > bytes) {
    std::vector<JsonEvent>().swap(events_);
    std::string().swap(arena_);
  }
  text_ = {};
  has_text_ = false;
}

namespace {

// Appends the events of v and everything below it, in the layout the parser's builder produces. A
// failure leaves a partial list in out, which from_value discards.
Status walk_value(const boost::json::value& v, std::vector<JsonEvent>& out, std::size_t depth,
                  std::size_t max_depth) {
  JsonEvent e;
  switch (v.kind()) {
    case boost::json::kind::null:
      e.kind = JsonEventKind::Null;
      break;
    case boost::json::kind::bool_:
      e.kind = JsonEventKind::Bool;
      e.b = v.get_bool();
      break;
    case boost::json::kind::int64:
      e.kind = JsonEventKind::Int64;
      e.i = v.get_int64();
      break;
    case boost::json::kind::uint64:
      e.kind = JsonEventKind::Uint64;
      e.u = v.get_uint64();
      break;
    case boost::json::kind::double_:
      e.kind = JsonEventKind::Double;
      e.d = v.get_double();
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      e.kind = JsonEventKind::String;
      // Points into the value's own storage, as the keys below do, so v must outlive the events
      // and stay unmodified.
      e.str = s.data();
      e.len = static_cast<std::uint32_t>(s.size());
      break;
    }
    case boost::json::kind::array:
    case boost::json::kind::object: {
      // depth is the number of containers around v. With max_depth 1, [1] passes and the inner
      // array of [[1]] is refused; scalars are not checked.
      if (depth >= max_depth) return fail(ErrorKind::InvalidData, "recursion limit exceeded");
      bool is_obj = v.is_object();
      // Kept as an index because the pushes for the children may move the list.
      std::size_t b = out.size();
      e.kind = is_obj ? JsonEventKind::BeginObject : JsonEventKind::BeginArray;
      out.push_back(e);
      if (is_obj) {
        for (const auto& kv : v.get_object()) {
          JsonEvent k;
          k.kind = JsonEventKind::Key;
          auto key = kv.key();
          k.str = key.data();
          k.len = static_cast<std::uint32_t>(key.size());
          out.push_back(k);
          if (auto st = walk_value(kv.value(), out, depth + 1, max_depth); !st) return st;
        }
      } else {
        for (const auto& el : v.get_array()) {
          if (auto st = walk_value(el, out, depth + 1, max_depth); !st) return st;
        }
      }
      JsonEvent end;
      end.kind = is_obj ? JsonEventKind::EndObject : JsonEventKind::EndArray;
      std::uint32_t n =
          static_cast<std::uint32_t>(is_obj ? v.get_object().size() : v.get_array().size());
      // The begin event is completed last, once the end's index is known. {"k":[]} gives begin 0,
      // key 1, begin 2, end 3, end 4: the inner pair links 2 and 3 with count 0, the outer pair 0
      // and 4 with count 1.
      end.count = n;
      end.end = static_cast<std::uint32_t>(b);
      out[b].count = n;
      out[b].end = static_cast<std::uint32_t>(out.size());
      out.push_back(end);
      // Returns here because the begin event is already in the list; reaching the push below would
      // add it a second time.
      return {};
    }
  }
  out.push_back(e);
  return {};
}

}  // namespace

Result<JsonEvents> JsonEvents::from_value(const boost::json::value& v, std::size_t max_depth) {
  JsonEvents ev;
  if (auto st = walk_value(v, ev.events_, 0, max_depth); !st) return fail(st.error());
  return ev;
}

std::pair<std::size_t, std::size_t> JsonEvents::position(std::size_t index) const {
  if (!has_text_) return {0, 0};
  // Every event is one token of the text, in order; ',' and ':' are not
  // events. Find the last byte of token `index`.
  std::string_view t = text_;
  // Rescans the text from the start, so the cost grows with its length and suits error reports. In
  // {"a": 1} index 2 is the number, whose last byte is at offset 6, giving column 7. An index
  // beyond the last token gives the end of that last token.
  std::size_t i = 0;
  std::size_t token = 0;
  std::size_t last = 0;
  while (i < t.size()) {
    char c = t[i];
    if (is_ws(c) || c == ',' || c == ':') {
      ++i;
      continue;
    }
    std::size_t start = i;
    if (c == '"') {
      ++i;
      while (i < t.size() && t[i] != '"') i += (t[i] == '\\') ? 2 : 1;
      // i is now on the closing quote; the clamp keeps last within the text if there is none.
      last = std::min(i, t.size() - 1);
      ++i;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      last = i++;
    } else {
      // A number or literal runs up to a separator or closing bracket. Its first byte is none of
      // these, so i advances by at least one.
      while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != ':' && t[i] != ']' &&
             t[i] != '}') {
        ++i;
      }
      last = i - 1;
    }
    (void)start;
    if (token == index) break;
    ++token;
  }
  Position p = position_of(t, last);
  return {p.line, p.column};
}

}  // namespace halvex::common
