// JsonCursor, RecordShape and the reading entry points.
#include "common/record_reader.hpp"

#include <fmt/format.h>

#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cassert>
#include <charconv>
#include <limits>

namespace halvex::common {

// ---------------------------------------------------------------------------
// JsonCursor basics

namespace {
// Marks last_ as unset. error() tests for it and falls back to pos_, so an error raised before a
// read points at the value about to be read.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index just past the value starting at `pos`.
inline std::size_t end_of(const std::vector<JsonEvent>& ev, std::size_t pos) {
  // The stored end index makes stepping over a container a single lookup, however deep it nests.
  // For [[1,2],3] the events are 0 to 6; the inner array starts at 1 with end 4, so the result is
  // 5, the event of 3. `pos` must be at a value, not at a Key: for a Key this gives the index of
  // the member's value.
  JsonEventKind k = ev[pos].kind;
  if (k == JsonEventKind::BeginObject || k == JsonEventKind::BeginArray) {
    return static_cast<std::size_t>(ev[pos].end) + 1;
  }
  return pos + 1;
}
}  // namespace

// There is no range check: pos_ has to be on an existing event. Once the outermost value is
// consumed, pos_ equals the number of events and peeking is no longer allowed.
const JsonEvent& JsonCursor::peek() const { return ctx_->events->events()[pos_]; }

JsonKind JsonCursor::peek_kind() const {
  switch (peek().kind) {
    case JsonEventKind::BeginObject:
      return JsonKind::Object;
    case JsonEventKind::BeginArray:
      return JsonKind::Array;
    case JsonEventKind::String:
      return JsonKind::String;
    case JsonEventKind::Int64:
      return JsonKind::Int64;
    case JsonEventKind::Uint64:
      return JsonKind::Uint64;
    case JsonEventKind::Double:
      return JsonKind::Double;
    case JsonEventKind::Bool:
      return JsonKind::Bool;
    // End* and Key events land here as well as Null, so at the end of a container this also says
    // Null. at_null() tests the event itself and tells them apart.
    default:
      return JsonKind::Null;
  }
}

bool JsonCursor::at_null() const { return peek().kind == JsonEventKind::Null; }

void JsonCursor::skip() {
  // last_ becomes the opening event of the skipped value, so a later error() about a skipped map
  // or sequence points at its opening bracket, not its closing one.
  last_ = pos_;
  pos_ = end_of(ctx_->events->events(), pos_);
}

JsonCursor JsonCursor::fork_and_skip() {
  // The fork starts with last_ unset, so its first error() points at the forked value. It shares
  // ctx_ and with it the path: if it is read after the path has changed, its messages carry the
  // path of that later moment.
  JsonCursor c(ctx_, pos_, source_);
  skip();
  return c;
}

bool JsonCursor::take_null() {
  if (!at_null()) return false;
  last_ = pos_++;
  return true;
}

void JsonCursor::push_key(std::string_view key) {
  // The segment holds a view, not a copy, so the key's characters must stay alive until the
  // matching pop(). Here the keys come from the events, which outlive the reading.
  ctx_->path.push_back(JsonPathSegment{key, 0, false});
}
void JsonCursor::push_index(std::size_t i) { ctx_->path.push_back(JsonPathSegment{{}, i, true}); }
// Must pair with one earlier push; pop_back on an empty vector is undefined. The container readers
// pop before they look at the callback's status, which keeps the path balanced on failure too.
void JsonCursor::pop() { ctx_->path.pop_back(); }

std::string JsonCursor::describe(std::size_t i) const {
  const JsonEvent& e = ctx_->events->events()[i];
  switch (e.kind) {
    case JsonEventKind::Null:
      return "null";
    case JsonEventKind::Bool:
      return e.b ? "boolean `true`" : "boolean `false`";
    case JsonEventKind::Int64:
      return fmt::format("integer `{}`", e.i);
    case JsonEventKind::Uint64:
      return fmt::format("integer `{}`", e.u);
    case JsonEventKind::Double:
      return fmt::format("floating point `{}`", describe_json_double(e.d));
    // Keys share the form of strings, since the quoting is the same for both.
    case JsonEventKind::String:
    case JsonEventKind::Key:
      return describe_json_string(e.text());
    case JsonEventKind::BeginObject:
      return "map";
    case JsonEventKind::BeginArray:
      return "sequence";
    // Reached for End* events, for example when a reader asks for a value after the last element
    // of an array.
    default:
      return "end of input";
  }
}

// The path is turned into text here, at the moment of the call. An error must therefore be built
// while its segment is still pushed; after pop() it would name the enclosing value instead.
Error JsonCursor::error_at(std::size_t event_index, std::string_view message) const {
  std::string m;
  const ReadOptions& o = ctx_->options;
  if (o.path && !ctx_->path.empty()) {
    m = format_json_path(ctx_->path);
    m += ": ";
  }
  m.append(message);
  const JsonEvents* ev = ctx_->events;
  // The bound check covers a cursor that has already passed the last event: the message then
  // simply goes without a position.
  if (o.position && ev->has_text() && event_index < ev->events().size()) {
    auto [line, column] = ev->position(event_index);
    m += fmt::format(" at line {} column {}", line, column);
  }
  return Error{ErrorKind::InvalidData, std::move(m), 0};
}

Error JsonCursor::error(std::string_view message) const {
  // Points at what was consumed last, which suits checks made after a successful read, such as a
  // value that has the right type but is refused by the caller.
  return error_at(last_ != kNone ? last_ : pos_, message);
}

Error JsonCursor::invalid_type(std::string_view expected) const {
  // Uses pos_, not last_, because the offending value has not been consumed. The scalar readers
  // depend on this: on a mismatch they return before moving pos_, so the message describes the
  // value they refused.
  return error_at(pos_, fmt::format("invalid type: {}, expected {}", describe(pos_), expected));
}

Error JsonCursor::invalid_value(std::string_view expected) const {
  return error_at(pos_, fmt::format("invalid value: {}, expected {}", describe(pos_), expected));
}

// ---------------------------------------------------------------------------
// Scalars

Status JsonCursor::read_string(std::string& out) {
  const JsonEvent& e = peek();
  if (e.kind != JsonEventKind::String) return fail(invalid_type("a string"));
  // Copies the characters, so `out` may outlive the events, unlike the view that read_string_view
  // hands out.
  out.assign(e.str, e.len);
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_string_view(std::string_view& out) {
  const JsonEvent& e = peek();
  if (e.kind != JsonEventKind::String) return fail(invalid_type("a string"));
  out = e.text();
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_bool(bool& out) {
  const JsonEvent& e = peek();
  if (e.kind != JsonEventKind::Bool) return fail(invalid_type("a boolean"));
  out = e.b;
  last_ = pos_++;
  return {};
}

// Integers can arrive as either signed or unsigned events, so both are accepted and compared with
// `max`. For u16, 65536 exceeds 65535 and is an invalid value, while 1.5 is a Double event and so
// an invalid type. `out` is written only on success.
Status JsonCursor::read_uint(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const JsonEvent& e = peek();
  switch (e.kind) {
    case JsonEventKind::Uint64:
      if (e.u > max) return fail(invalid_value(expected));
      out = e.u;
      break;
    case JsonEventKind::Int64:
      // The sign test has to come before the cast: -1 cast to unsigned is 18446744073709551615,
      // which would pass when `max` is the full 64-bit range.
      if (e.i < 0 || static_cast<std::uint64_t>(e.i) > max) return fail(invalid_value(expected));
      out = static_cast<std::uint64_t>(e.i);
      break;
    default:
      return fail(invalid_type(expected));
  }
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_int(std::int64_t min, std::int64_t max, std::string_view expected,
                            std::int64_t& out) {
  const JsonEvent& e = peek();
  switch (e.kind) {
    case JsonEventKind::Uint64:
      // A negative `max` is tested first because its cast to unsigned would be a huge number and
      // let the value through. With the i64 limits, 9223372036854775808 is one above `max` and is
      // refused as an invalid value.
      if (max < 0 || e.u > static_cast<std::uint64_t>(max)) return fail(invalid_value(expected));
      out = static_cast<std::int64_t>(e.u);
      break;
    case JsonEventKind::Int64:
      if (e.i < min || e.i > max) return fail(invalid_value(expected));
      out = e.i;
      break;
    default:
      return fail(invalid_type(expected));
  }
  last_ = pos_++;
  return {};
}

namespace {
// Passes the largest value of T as the limit, so the narrowing cast afterwards cannot lose bits.
// `out` keeps its old value when the read fails.
template <class T>
Status read_unsigned(JsonCursor& c, T& out, std::string_view expected) {
  std::uint64_t v = 0;
  if (auto st = c.read_uint(std::numeric_limits<T>::max(), expected, v); !st) return st;
  out = static_cast<T>(v);
  return {};
}
}  // namespace

Status JsonCursor::read_u8(std::uint8_t& out) { return read_unsigned(*this, out, "u8"); }
Status JsonCursor::read_u16(std::uint16_t& out) { return read_unsigned(*this, out, "u16"); }
Status JsonCursor::read_u32(std::uint32_t& out) { return read_unsigned(*this, out, "u32"); }
Status JsonCursor::read_u64(std::uint64_t& out) { return read_unsigned(*this, out, "u64"); }
// Same 64-bit range as read_u64 on the same type; only the expected word in the message differs.
Status JsonCursor::read_usize(std::uint64_t& out) { return read_unsigned(*this, out, "usize"); }

Status JsonCursor::read_i32(std::int32_t& out) {
  std::int64_t v = 0;
  if (auto st = read_int(std::numeric_limits<std::int32_t>::min(),
                         std::numeric_limits<std::int32_t>::max(), "i32", v);
      !st) {
    return st;
  }
  // The limits given to read_int already confine v to 32 bits, so this cast keeps the value.
  out = static_cast<std::int32_t>(v);
  return {};
}

Status JsonCursor::read_i64(std::int64_t& out) {
  return read_int(std::numeric_limits<std::int64_t>::min(),
                  std::numeric_limits<std::int64_t>::max(), "i64", out);
}

Status JsonCursor::read_f64(double& out) {
  const JsonEvent& e = peek();
  switch (e.kind) {
    case JsonEventKind::Double:
      out = e.d;
      break;
    case JsonEventKind::Int64:
      // A double holds integers exactly up to 2^53; beyond that, neighbours can merge, as
      // 9007199254740993 has no double of its own.
      out = static_cast<double>(e.i);
      break;
    case JsonEventKind::Uint64:
      out = static_cast<double>(e.u);
      break;
    default:
      return fail(invalid_type("f64"));
  }
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_f32(float& out) {
  const JsonEvent& e = peek();
  switch (e.kind) {
    case JsonEventKind::Double:
      out = static_cast<float>(e.d);
      break;
    case JsonEventKind::Int64:
      // Converts straight from the integer, so rounding happens once and not first to double and
      // then to float. Exact up to 2^24; 16777217 has no float of its own.
      out = static_cast<float>(e.i);
      break;
    case JsonEventKind::Uint64:
      out = static_cast<float>(e.u);
      break;
    default:
      return fail(invalid_type("f32"));
  }
  last_ = pos_++;
  return {};
}

namespace {
// Builds one value recursively. `pos` is shared by reference through the recursion: each call
// enters with it on the first event of its value and leaves it just past the last one, which is
// how the parent finds the next sibling. Recursion goes as deep as the events nest.
void build_value(const std::vector<JsonEvent>& ev, std::size_t& pos, boost::json::value& out) {
  const JsonEvent& e = ev[pos];
  switch (e.kind) {
    case JsonEventKind::Null:
      out = nullptr;
      ++pos;
      return;
    case JsonEventKind::Bool:
      out = e.b;
      ++pos;
      return;
    case JsonEventKind::Int64:
      out = e.i;
      ++pos;
      return;
    case JsonEventKind::Uint64:
      out = e.u;
      ++pos;
      return;
    case JsonEventKind::Double:
      out = e.d;
      ++pos;
      return;
    case JsonEventKind::String:
      out = boost::json::string_view(e.str, e.len);
      ++pos;
      return;
    case JsonEventKind::BeginArray: {
      // Each element is appended as null and then filled in place. The reference to it stays good
      // during the recursive call because nothing else is appended to this array until that call
      // returns.
      boost::json::array& a = out.emplace_array();
      a.reserve(e.count);
      ++pos;
      while (ev[pos].kind != JsonEventKind::EndArray) build_value(ev, pos, a.emplace_back(nullptr));
      ++pos;
      return;
    }
    case JsonEventKind::BeginObject: {
      boost::json::object& o = out.emplace_object();
      o.reserve(e.count);
      ++pos;
      while (ev[pos].kind != JsonEventKind::EndObject) {
        // Inside an object the events alternate between Key and value, so the key is taken and
        // stepped over before the recursion. The object stores its own copy of it.
        boost::json::string_view k(ev[pos].str, ev[pos].len);
        ++pos;
        // A repeated key keeps its last value.
        build_value(ev, pos, o[k]);
      }
      ++pos;
      return;
    }
    // End* and Key events do not stand where a value starts in a complete event list. Stepping
    // over one leaves `out` as it was.
    default:
      ++pos;
      return;
  }
}
}  // namespace

Status JsonCursor::read_json_value(boost::json::value& out) {
  // Works on a copy of the position because last_ needs the start of the value: a later error()
  // then points at the opening event, even for a container.
  std::size_t p = pos_;
  build_value(ctx_->events->events(), p, out);
  last_ = pos_;
  pos_ = p;
  return {};
}

// ---------------------------------------------------------------------------
// Optionals

namespace {
// Reads into a temporary, so on failure `out` keeps what it held before; null clears it. `read`
// must work on the same cursor as `c`, which holds for the lambdas below as they capture `this`.
template <class T, class F>
Status read_opt(JsonCursor& c, std::optional<T>& out, F read) {
  if (c.take_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto st = read(v); !st) return st;
  out = std::move(v);
  return {};
}
}  // namespace

Status JsonCursor::read_opt_string(std::optional<std::string>& out) {
  return read_opt(*this, out, [&](std::string& v) { return read_string(v); });
}
Status JsonCursor::read_opt_bool(std::optional<bool>& out) {
  return read_opt(*this, out, [&](bool& v) { return read_bool(v); });
}
Status JsonCursor::read_opt_u16(std::optional<std::uint16_t>& out) {
  return read_opt(*this, out, [&](std::uint16_t& v) { return read_u16(v); });
}
Status JsonCursor::read_opt_u32(std::optional<std::uint32_t>& out) {
  return read_opt(*this, out, [&](std::uint32_t& v) { return read_u32(v); });
}
Status JsonCursor::read_opt_u64(std::optional<std::uint64_t>& out) {
  return read_opt(*this, out, [&](std::uint64_t& v) { return read_u64(v); });
}
Status JsonCursor::read_opt_usize(std::optional<std::uint64_t>& out) {
  return read_opt(*this, out, [&](std::uint64_t& v) { return read_usize(v); });
}
Status JsonCursor::read_opt_i64(std::optional<std::int64_t>& out) {
  return read_opt(*this, out, [&](std::int64_t& v) { return read_i64(v); });
}
Status JsonCursor::read_opt_f64(std::optional<double>& out) {
  return read_opt(*this, out, [&](double& v) { return read_f64(v); });
}
Status JsonCursor::read_opt_string_list(std::optional<std::vector<std::string>>& out) {
  return read_opt(*this, out, [&](std::vector<std::string>& v) { return read_string_list(v); });
}

Status JsonCursor::read_opt_json_value(std::optional<boost::json::value>& out) {
  if (take_null()) {
    out.reset();
    return {};
  }
  // Builds directly inside the optional, with no temporary as in read_opt, which is fine because
  // read_json_value has no failing path.
  return read_json_value(out.emplace());
}

// ---------------------------------------------------------------------------
// Containers

Status JsonCursor::read_array(FunctionRef<Status(JsonCursor&, std::size_t)> element,
                              std::string_view expected) {
  const JsonEvent& e = peek();
  if (e.kind != JsonEventKind::BeginArray) return fail(invalid_type(expected));
  const auto& ev = ctx_->events->events();
  last_ = pos_++;
  for (std::size_t i = 0; ev[pos_].kind != JsonEventKind::EndArray; ++i) {
    // Worked out before the callback runs, so the loop goes on at the next element even if the
    // callback reads only part of this one or nothing. For [[1,2],3], element 0 starts at event 1,
    // `next` is 5 and last_ becomes 4, the inner closing bracket.
    std::size_t next = end_of(ev, pos_);
    push_index(i);
    Status st = element(*this, i);
    pop();
    // On failure the cursor stays where the callback left it. The error text already carries the
    // path, so popping first loses nothing.
    if (!st) return st;
    pos_ = next;
    last_ = next - 1;
  }
  // Steps over EndArray and leaves last_ there, so an error() raised after the list points at its
  // closing bracket.
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_string_list(std::vector<std::string>& out) {
  out.clear();
  // The kind is checked first because objects carry a count too; a wrong value should reach
  // read_array's type error without a reservation.
  if (peek().kind == JsonEventKind::BeginArray) out.reserve(peek().count);
  // The slot is added before its string is read. After a failure `out` thus holds the elements
  // read so far plus an empty string for the refused one.
  return read_array([&](JsonCursor& c, std::size_t) { return c.read_string(out.emplace_back()); });
}

Status JsonCursor::read_map(FunctionRef<Status(JsonCursor&, std::string_view)> member,
                            std::string_view expected) {
  const JsonEvent& e = peek();
  if (e.kind != JsonEventKind::BeginObject) return fail(invalid_type(expected));
  const auto& ev = ctx_->events->events();
  last_ = pos_++;
  while (ev[pos_].kind != JsonEventKind::EndObject) {
    std::string_view key = ev[pos_].text();
    // Moves from the key to its value, where end_of must be asked: the extent of the member is
    // that of its value. last_ rests on the key meanwhile, so an error() raised by `member` before
    // it reads anything points at the key.
    last_ = pos_++;
    std::size_t next = end_of(ev, pos_);
    push_key(key);
    Status st = member(*this, key);
    pop();
    if (!st) return st;
    pos_ = next;
    last_ = next - 1;
  }
  last_ = pos_++;
  return {};
}

Status JsonCursor::read_record(const RecordShape& shape,
                               FunctionRef<Status(JsonCursor&, std::size_t)> member,
                               std::uint64_t* seen, std::size_t seen_words) {
  return read_record_impl(shape, member, seen, seen_words, true);
}

Status JsonCursor::read_record_object(const RecordShape& shape,
                                      FunctionRef<Status(JsonCursor&, std::size_t)> member,
                                      std::uint64_t* seen, std::size_t seen_words) {
  return read_record_impl(shape, member, seen, seen_words, false);
}

// Shared by both record readers; `allow_array` is what separates them. It walks the input, maps
// each object key or array position to a member index, and leaves the typed reading to `member`.
// Members that are absent cause no callback.
Status JsonCursor::read_record_impl(const RecordShape& shape,
                                    FunctionRef<Status(JsonCursor&, std::size_t)> member,
                                    std::uint64_t* seen, std::size_t seen_words, bool allow_array) {
  const auto& ev = ctx_->events->events();
  const JsonEvent& e = ev[pos_];
  // One bit per member, 64 to a word, which is where the limit of 256 members comes from. Member
  // 70 is bit 6 of word 1: 70 >> 6 is 1 and 70 & 63 is 6.
  std::uint64_t bits[4] = {0, 0, 0, 0};
  const std::size_t n = shape.size();
  if (e.kind == JsonEventKind::BeginObject) {
    last_ = pos_++;
    while (ev[pos_].kind != JsonEventKind::EndObject) {
      std::string_view key = ev[pos_].text();
      int m = shape.find(key);
      last_ = pos_++;
      if (m < 0) {
        if (shape.deny_unknown()) {
          std::vector<std::string_view> names;
          names.reserve(n);
          for (std::size_t i = 0; i < n; ++i) names.push_back(shape.member(i).key);
          // Raised before push_key, so the path names the enclosing record, while the position is
          // that of the key, the event consumed last. The names are listed in declaration order.
          return fail(error(fmt::format("unknown field `{}`, expected {}", key,
                                        format_expected_names(names, "there are no fields"))));
        }
        pos_ = end_of(ev, pos_);
        continue;
      }
      std::size_t mi = static_cast<std::size_t>(m);
      std::uint64_t bit = std::uint64_t{1} << (mi & 63);
      // Checked before the callback, so a repeated key cannot overwrite the member read the first
      // time. Repeats of unknown keys are skipped without notice.
      if (bits[mi >> 6] & bit) return fail(error(fmt::format("duplicate field `{}`", key)));
      bits[mi >> 6] |= bit;
      std::size_t next = end_of(ev, pos_);
      push_key(key);
      Status st = member(*this, mi);
      pop();
      if (!st) return st;
      pos_ = next;
      last_ = next - 1;
    }
    // Consuming the closing brace before the check below is what makes a "missing field" error
    // point at it. With several members missing, the first in declaration order is reported.
    last_ = pos_++;
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.member(i).required && !(bits[i >> 6] & (std::uint64_t{1} << (i & 63)))) {
        return fail(error(fmt::format("missing field `{}`", shape.member(i).key)));
      }
    }
  } else if (e.kind == JsonEventKind::BeginArray && allow_array) {
    // Kept for the messages about surplus elements, which quote the real length of the input.
    const std::size_t count = e.count;
    last_ = pos_++;
    // Runs over the members, not the elements. When the input ends early the loop continues, since
    // a later member may still be required even if this one is optional.
    for (std::size_t i = 0; i < n; ++i) {
      if (ev[pos_].kind == JsonEventKind::EndArray) {
        if (shape.member(i).array_required) {
          std::size_t save = last_;
          // Puts the error on the closing bracket, which is not consumed yet, then restores last_.
          // With 11 elements for 12 members and the last one required, i is 11 and the text reads
          // "invalid length 11, expected struct Schema with 12 elements".
          last_ = pos_;
          Error err = error(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                        i, shape.name(), n, n == 1 ? "" : "s"));
          last_ = save;
          return fail(std::move(err));
        }
        continue;
      }
      bits[i >> 6] |= std::uint64_t{1} << (i & 63);
      std::size_t next = end_of(ev, pos_);
      // In array form the path shows the position, such as [3], and not the member's key.
      push_index(i);
      Status st = member(*this, i);
      pop();
      if (!st) return st;
      pos_ = next;
      last_ = next - 1;
    }
    // All members have been served, so an element still waiting here is surplus. The text form
    // points at that element; the other two use error() and so refer to the event consumed last.
    if (ev[pos_].kind != JsonEventKind::EndArray) {
      switch (source_) {
        case JsonSource::Text: {
          Error err = error_at(pos_, "trailing characters");
          err.kind = ErrorKind::BadRequest;  // classed with syntax errors
          return fail(std::move(err));
        }
        case JsonSource::Content:
          return fail(
              error(fmt::format("invalid length {}, expected {} elements in sequence", count, n)));
        case JsonSource::Value:
          return fail(
              error(fmt::format("invalid length {}, expected fewer elements in array", count)));
      }
    }
    last_ = pos_++;
  } else {
    return fail(invalid_type(fmt::format("struct {}", shape.name())));
  }
  if (seen) {
    // Filled only after a successful read; on failure the caller's words are untouched. Words
    // beyond the fourth are set to 0, so a larger array is fully defined.
    for (std::size_t w = 0; w < seen_words; ++w) seen[w] = w < 4 ? bits[w] : 0;
  }
  return {};
}

Status JsonCursor::read_enum(std::span<const std::string_view> variants, std::size_t& out) {
  const auto& ev = ctx_->events->events();
  const JsonEvent& e = ev[pos_];
  // Finds the name by a linear, exact comparison and sets `out` at once. In object form this
  // happens before the value is checked, so `out` may have changed even when read_enum then fails.
  auto lookup = [&](std::string_view name, std::size_t at) -> Status {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) {
        out = i;
        return {};
      }
    }
    return fail(error_at(at, fmt::format("unknown variant `{}`, expected {}", name,
                                         format_expected_names(variants))));
  };
  if (e.kind == JsonEventKind::String) {
    if (auto st = lookup(e.text(), pos_); !st) return st;
    last_ = pos_++;
    return {};
  }
  if (e.kind == JsonEventKind::BeginObject) {
    if (e.count != 1) return fail(invalid_value("map with a single key"));
    // With a single member the layout is fixed: object start, key, value. For {"batch":null} the
    // key is at pos_ + 1 and the null at pos_ + 2, and skip() then goes past the closing brace.
    std::size_t key_at = pos_ + 1;
    if (auto st = lookup(ev[key_at].text(), key_at); !st) return st;
    std::size_t val = key_at + 1;
    const JsonEvent& v = ev[val];
    bool unit =
        v.kind == JsonEventKind::Null ||
        (source_ == JsonSource::Content && v.kind == JsonEventKind::BeginObject && v.count == 0);
    if (!unit) {
      return fail(error_at(val, fmt::format("invalid type: {}, expected unit", describe(val))));
    }
    skip();
    return {};
  }
  return fail(invalid_type("string or map"));
}

// ---------------------------------------------------------------------------
// Entry points

Status read_json_events(const JsonEvents& events, const ReadOptions& options,
                        FunctionRef<Status(JsonCursor&)> read) {
  // An event list that was never filled has no first event for the cursor to stand on, so it is
  // refused before a cursor exists.
  if (events.events().empty()) return fail(ErrorKind::InvalidData, "EOF while parsing a value");
  // Lives on this stack frame, and the cursor and its copies point to it. A cursor, forks
  // included, must not be kept after `read` returns.
  JsonReadContext ctx;
  ctx.events = &events;
  ctx.options = options;
  ctx.path.reserve(8);
  JsonCursor c(&ctx, 0, options.source);
  return read(c);
}

Status read_json_text(std::string_view text, const ReadOptions& options,
                      FunctionRef<Status(JsonCursor&)> read) {
  // The events are local, so string views obtained inside `read` end with this call. A parse error
  // is returned as the parser made it: `options` shapes only the messages raised while reading.
  auto events = JsonEvents::parse(text);
  if (!events) return fail(std::move(events.error()));
  return read_json_events(*events, options, read);
}

Status read_json_value(const boost::json::value& value, const ReadOptions& options,
                       FunctionRef<Status(JsonCursor&)> read) {
  auto events = JsonEvents::from_value(value);
  if (!events) return fail(std::move(events.error()));
  return read_json_events(*events, options, read);
}

Result<boost::json::value> parse_json(std::string_view text, std::size_t max_depth) {
  // One event buffer per thread: import bodies parse a million lines one by one, and a
  // fresh buffer per line costs more in the allocator than the parse itself.
  thread_local JsonEvents events;
  auto parsed = JsonEvents::parse_into(events, text, max_depth);
  boost::json::value out;
  // Built only after a full parse: a failed one can leave containers without their End* event,
  // which build_value relies on to stop.
  if (parsed) {
    std::size_t pos = 0;
    build_value(events.events(), pos, out);
  }
  // Has to follow build_value, which still reads strings from the buffers; the finished value owns
  // its own copies. It runs after a failure as well, so the thread's buffer drops its view of the
  // caller's text, and it is freed when above 65536 bytes so that one large input does not hold
  // memory for the life of the thread.
  events.release_if_larger(std::size_t{64} << 10);
  if (!parsed) return fail(std::move(parsed.error()));
  return out;
}

}  // namespace halvex::common
