// Strict record reading from JSON text or from a JSON value.
//
// Approach: the input is first turned into a flat list of events (one per
// token: begin/end of object or array, key, scalar), by Boost.JSON's SAX
// parser for text (with a depth limit) or by a walk of a boost::json::value.
// Record readers then walk the events with a JsonCursor: they read typed
// values, skip values, read records by a member table (RecordShape), lists,
// maps and enum variants. The cursor keeps the path of the member being read
// (`searches[2].per_page`) so that every message can name its place, and
// for text input the line and column of the failing token are found again
// only when an error is reported, which keeps the reading path lean.
//
// Messages (the words are fixed, callers match on them):
//   "missing field `name`"                 "duplicate field `q`"
//   "invalid type: string \"x\", expected u16"   (found: null, boolean `true`,
//        integer `5`, floating point `1.5`, string "x", map, sequence)
//   "invalid value: integer `65536`, expected u16"
//   "invalid length 11, expected struct Schema with 12 elements"
//   "unknown variant `X`, expected `batch` or `realtime`"
//   "unknown field `x`, expected one of `a`, `b`"   (shapes that deny unknowns)
// With ReadOptions::path, "searches[2].per_page: " goes in front; with
// ReadOptions::position (text input only), " at line L column C" follows:
// lines and columns count from 1, columns in bytes; a value's error points at
// its last byte (a map or sequence at its opening bracket, a missing member
// at the closing brace), a syntax error at the offending byte.
//
// Numbers: integers are Int64 or, above its range, Uint64 events; anything
// else (a fraction, an exponent, beyond 64 bits) is a Double, converted with
// correct rounding; a number beyond the double range is a syntax error
// ("number out of range").
//
// Declaring a record:
//
//   const RecordShape& inner_shape() {
//     static const RecordShape shape("Inner", {{"name", true, true}, {"url"}});
//     return shape;
//   }
//   Status read_inner(JsonCursor& c, Inner& out) {
//     return c.read_record(inner_shape(), [&](JsonCursor& m, std::size_t i) -> Status {
//       switch (i) {
//         case 0: return m.read_string(out.name);
//         default: return m.read_opt_string(out.url);
//       }
//     });
//   }
//   Status st = read_json_text(body, kRequestText,
//                              [&](JsonCursor& c) { return read_inner(c, inner); });
//
// Error kinds: a syntax error of the text (malformed JSON, early end,
// trailing characters, too deep) is ErrorKind::BadRequest; a well-formed
// input of the wrong shape is ErrorKind::InvalidData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace boost::json {
class value;
}  // namespace boost::json

namespace halvex::common {

// Nesting limit for untrusted input (objects and arrays).
inline constexpr std::size_t kJsonMaxDepth = 128;

// A non-owning reference to a callable, for the visitor arguments below.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

enum class JsonEventKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,
  String,
  Int64,
  Uint64,
  Double,
  Bool,
  Null,
};

// The JSON kind of a value, as seen by a reader.
enum class JsonKind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Object, Array };

// One token. For strings and keys `str` points into the owning JsonEvents (or
// into the boost::json::value it was built from); for Begin* `end` is the
// index of the matching End* event and `count` the number of members or
// elements.
struct JsonEvent {
  JsonEventKind kind;
  bool b = false;
  std::uint32_t count = 0;
  std::uint32_t len = 0;
  std::uint32_t end = 0;
  union {
    const char* str;
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  JsonEvent() : kind(JsonEventKind::Null), str(nullptr) {}
  std::string_view text() const { return {str, len}; }
};

// The events of one JSON value. Move-only; string views in it stay valid while
// it lives (and, when built from a value, while that value lives). When built
// from text, the text must outlive it (it is re-scanned for error positions).
class JsonEvents {
 public:
  JsonEvents() = default;
  JsonEvents(JsonEvents&&) noexcept = default;
  JsonEvents& operator=(JsonEvents&&) noexcept = default;
  JsonEvents(const JsonEvents&) = delete;
  JsonEvents& operator=(const JsonEvents&) = delete;

  // Parses exactly one JSON value (white space around it allowed). Syntax
  // errors are ErrorKind::BadRequest with " at line L column C".
  static Result<JsonEvents> parse(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
  // The same into `ev`, whose buffers are reused: a caller parsing many small texts keeps one
  // object. After a failure `ev` holds the events read so far.
  static Status parse_into(JsonEvents& ev, std::string_view text,
                           std::size_t max_depth = kJsonMaxDepth);
  // Forgets the text, and frees the buffers when they hold more than `bytes`.
  void release_if_larger(std::size_t bytes);
  // Events of an in-memory value; `v` must outlive the result. Objects keep
  // their stored member order. Deeper than max_depth fails.
  static Result<JsonEvents> from_value(const boost::json::value& v,
                                       std::size_t max_depth = kJsonMaxDepth);

  const std::vector<JsonEvent>& events() const { return events_; }
  // The source text (empty when built from a value).
  std::string_view text() const { return text_; }
  bool has_text() const { return has_text_; }
  // Line and column (1-based, columns in bytes) of the last byte of the token
  // of event `index`; {0, 0} without text.
  std::pair<std::size_t, std::size_t> position(std::size_t index) const;

 private:
  friend class JsonEventsBuilder;
  std::vector<JsonEvent> events_;
  std::string arena_;  // unescaped strings; reserved up front, never moves
  std::string_view text_;
  bool has_text_ = false;
};

// Differences between the readers of one record declaration:
//  Text:    request or file text; an array form with too many elements
//           fails with "trailing characters".
//  Content: a stored record re-read from buffered members: too many
//           elements fails with "invalid length N, expected M elements in
//           sequence", and a unit enum variant may be given as {}.
//  Value:   an in-memory value: too many elements fails with "invalid
//           length N, expected fewer elements in array".
enum class JsonSource : std::uint8_t { Text, Content, Value };

struct ReadOptions {
  JsonSource source = JsonSource::Text;
  bool path = false;      // prefix messages with the member path and ": "
  bool position = false;  // append " at line L column C" (text input only)
};
// Request body text: path and position.
inline constexpr ReadOptions kRequestText{JsonSource::Text, true, true};
// A registry or record file: position, no path.
inline constexpr ReadOptions kFileText{JsonSource::Text, false, true};
// An in-memory value: the bare message.
inline constexpr ReadOptions kValueInput{JsonSource::Value, false, false};

// A record's member table: JSON keys in declaration order, which ones are
// required in object form and in array form, and the name used in messages
// ("struct <name>"). Build once (a function-local static) and reuse.
class RecordShape {
 public:
  struct Member {
    std::string_view key;
    bool required = false;        // object form: "missing field" when absent
    bool array_required = false;  // array form: "invalid length" when absent
  };
  // Members with no flags set are optional in both forms. All strings must
  // outlive the shape (string literals). At most 256 members.
  RecordShape(std::string_view name, std::initializer_list<Member> members,
              bool deny_unknown = false);
  // Convenience: keys only; `required` lists the keys required in object
  // form; array form requires every member (`array_required_all`) or none.
  RecordShape(std::string_view name, std::initializer_list<std::string_view> keys,
              std::initializer_list<std::string_view> required, bool array_required_all);

  std::string_view name() const { return name_; }
  std::size_t size() const { return members_.size(); }
  const Member& member(std::size_t i) const { return members_[i]; }
  // The position of `key` in the table (exact bytes), or -1 for a key to skip.
  int find(std::string_view key) const;
  bool deny_unknown() const { return deny_unknown_; }
  void set_required(std::string_view key, bool object_form, bool array_form);

 private:
  void build_index();
  std::string_view name_;
  std::vector<Member> members_;
  std::vector<std::int16_t> slots_;  // open-addressing hash of keys
  std::size_t mask_ = 0;
  bool deny_unknown_ = false;
};

// One element of the path to the value being read.
struct JsonPathSegment {
  std::string_view key;  // member key; empty with is_index
  std::size_t index = 0;
  bool is_index = false;
};

struct JsonReadContext;

// A pull cursor over events. Every `read_*` consumes exactly one value (also
// on most errors, which end the reading anyway). Cheap to copy: copies share
// the path and options of their reading.
class JsonCursor {
 public:
  JsonCursor(JsonReadContext* ctx, std::size_t pos, JsonSource source)
      : ctx_(ctx), pos_(pos), source_(source) {}

  JsonSource source() const { return source_; }
  JsonCursor with_source(JsonSource s) const { return {ctx_, pos_, s}; }

  // The kind of the next value.
  JsonKind peek_kind() const;
  bool at_null() const;
  const JsonEvent& peek() const;
  // Steps over the next value, whatever it holds.
  void skip();
  // A cursor at the next value, which this one then steps over: lets a value
  // be read twice (e.g. by two member tables) or later.
  JsonCursor fork_and_skip();
  std::size_t index() const { return pos_; }

  // Scalars. Expectations in messages: "a string", "a boolean", "u8", "u16",
  // "u32", "u64", "usize", "i32", "i64", "f32", "f64". Integers outside the
  // range are "invalid value: integer `N`, expected uNN"; a number with a
  // fraction or exponent (or beyond 64 bits) is a floating point value.
  // Floats accept integers too.
  Status read_string(std::string& out);
  Status read_string_view(std::string_view& out);  // valid while the events live
  Status read_bool(bool& out);
  Status read_u8(std::uint8_t& out);
  Status read_u16(std::uint16_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_usize(std::uint64_t& out);
  Status read_i32(std::int32_t& out);
  Status read_i64(std::int64_t& out);
  Status read_f32(float& out);
  Status read_f64(double& out);
  // Unsigned / signed integer in [min, max] with a chosen expectation text.
  Status read_uint(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  Status read_int(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out);
  // Any value as a generic JSON value: objects keep the last of repeated
  // keys; numbers as uint64, int64 or double.
  Status read_json_value(boost::json::value& out);

  // Optional members: null gives nullopt, anything else by the plain rule.
  Status read_opt_string(std::optional<std::string>& out);
  Status read_opt_bool(std::optional<bool>& out);
  Status read_opt_u16(std::optional<std::uint16_t>& out);
  Status read_opt_u32(std::optional<std::uint32_t>& out);
  Status read_opt_u64(std::optional<std::uint64_t>& out);
  Status read_opt_usize(std::optional<std::uint64_t>& out);
  Status read_opt_i64(std::optional<std::int64_t>& out);
  Status read_opt_f64(std::optional<double>& out);
  Status read_opt_string_list(std::optional<std::vector<std::string>>& out);
  Status read_opt_json_value(std::optional<boost::json::value>& out);
  // Null gives false (out untouched) without reading further.
  bool take_null();

  // A list: a JSON array, else "invalid type: X, expected <expected>"
  // ("a sequence" by default). `element` reads element i with the path
  // extended by [i].
  Status read_array(FunctionRef<Status(JsonCursor&, std::size_t)> element,
                    std::string_view expected = "a sequence");
  Status read_string_list(std::vector<std::string>& out);
  // A map with free keys: a JSON object, else "invalid type: X, expected
  // <expected>" ("a map" by default); `member` reads each value with the
  // path extended by the key. Duplicate keys are handed over as they come.
  Status read_map(FunctionRef<Status(JsonCursor&, std::string_view key)> member,
                  std::string_view expected = "a map");

  // A record by its member table, in object form (keys in any order, unknown
  // keys skipped, duplicates and missing required members refused) or array
  // form (element i is member i). `member` reads the value of member i; the
  // path is extended by its key. Another kind of value is "invalid type: X,
  // expected struct <name>". Members not seen keep whatever the caller put
  // there before (their defaults); `seen`, when given, receives the members
  // that were present (bit i of word i/64).
  Status read_record(const RecordShape& shape,
                     FunctionRef<Status(JsonCursor&, std::size_t member)> member,
                     std::uint64_t* seen = nullptr, std::size_t seen_words = 0);
  // Only the object form (an array is then an invalid type).
  Status read_record_object(const RecordShape& shape,
                            FunctionRef<Status(JsonCursor&, std::size_t member)> member,
                            std::uint64_t* seen = nullptr, std::size_t seen_words = 0);

  // An enum variant: a string naming it, or an object with exactly one member
  // whose key names it and whose value is null ({} too for JsonSource::Content).
  // Sets `out` to the index in `variants`.
  Status read_enum(std::span<const std::string_view> variants, std::size_t& out);
  Status read_enum(std::initializer_list<std::string_view> variants, std::size_t& out) {
    return read_enum(std::span<const std::string_view>(variants.begin(), variants.size()), out);
  }

  // Errors at the value just read (or, before any read, at the next one),
  // with path and position by the reading's options. `message` is complete.
  Error error(std::string_view message) const;
  Error error_at(std::size_t event_index, std::string_view message) const;
  // "invalid type: <found>, expected <expected>" for the next value (not consumed).
  Error invalid_type(std::string_view expected) const;
  // "invalid value: <found>, expected <expected>" for the next value.
  Error invalid_value(std::string_view expected) const;
  // The message form of event `index`: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "x", map, sequence.
  std::string describe(std::size_t event_index) const;

  JsonReadContext* context() const { return ctx_; }

 private:
  friend struct JsonCursorAccess;
  Status read_record_impl(const RecordShape& shape,
                          FunctionRef<Status(JsonCursor&, std::size_t)> member, std::uint64_t* seen,
                          std::size_t seen_words, bool allow_array);
  void push_key(std::string_view key);
  void push_index(std::size_t i);
  void pop();

  JsonReadContext* ctx_;
  std::size_t pos_;
  // The last consumed event: errors raised after a read point at it.
  std::size_t last_ = static_cast<std::size_t>(-1);
  JsonSource source_;
};

// Shared state of one reading: the events, options and the current path.
struct JsonReadContext {
  const JsonEvents* events = nullptr;
  ReadOptions options;
  std::vector<JsonPathSegment> path;
};

// "searches[2].per_page" for a path; empty for the root.
std::string format_json_path(std::span<const JsonPathSegment> path);
// "`a` or `b`", "one of `a`, `b`, `c`", "`a`", "there are no variants"-style
// list used by "unknown variant" and "unknown field" messages.
std::string format_expected_names(std::span<const std::string_view> names,
                                  std::string_view none = "there are no variants");
// Bare reading errors (ErrorKind::InvalidData, no path or position), for
// readers that check a value outside a cursor:
//   "unknown variant `{}`, expected {}" with the names listed as above,
//   "invalid type: {}, expected {}" with a found form from describe_*,
//   and a finished message as it stands.
Error unknown_variant_error(std::string_view variant, std::span<const std::string_view> expected);
Error json_invalid_type_error(std::string_view found, std::string_view expected);
Error json_error_from_string(std::string message);

// The forms used inside messages.
std::string describe_json_string(std::string_view s);  // string "x" (\" and \\ escaped)
std::string describe_json_double(double d);            // 1.5, 100.0, 1e300 in full

// Runs `read` over the value of `text` (parsed with the depth limit) and
// requires it to consume the whole value. Errors carry path and position by
// `options`.
Status read_json_text(std::string_view text, const ReadOptions& options,
                      FunctionRef<Status(JsonCursor&)> read);
// The same over events already parsed (e.g. one record of a file).
Status read_json_events(const JsonEvents& events, const ReadOptions& options,
                        FunctionRef<Status(JsonCursor&)> read);
// The same over an in-memory value.
Status read_json_value(const boost::json::value& value, const ReadOptions& options,
                       FunctionRef<Status(JsonCursor&)> read);

// Parses text into a generic value with the depth limit and this reader's
// syntax messages (ErrorKind::BadRequest, with position).
Result<boost::json::value> parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

}  // namespace halvex::common
