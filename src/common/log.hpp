// Structured log events: a level, a target (module path), a message and named fields.
//
//   halvex::log::info("halvex::search", "query done", {{"collection", name}, {"hits", n}});
//
// Events pass a process-wide filter (see log_setup.hpp) and are formatted on the calling
// thread; until the pipeline is installed nothing is written. Field values are borrowed for
// the duration of the call only, so temporaries are fine.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace halvex::log {

// Most verbose first; Off is only meaningful in filters.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF"

// A field value: string, signed or unsigned 64-bit integer, double or boolean.
class Value {
 public:
  enum class Type : std::uint8_t { String, Int, Uint, Double, Bool };

  Value(std::string_view s) : type_(Type::String), str_(s) {}
  Value(const char* s) : type_(Type::String), str_(s) {}
  Value(const std::string& s) : type_(Type::String), str_(s) {}
  template <class T>
  requires std::same_as<T, bool> Value(T b) : type_(Type::Bool), bool_(b) {}
  template <std::signed_integral T>
  Value(T i) : type_(Type::Int), int_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u)
      : type_(Type::Uint), uint_(static_cast<std::uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T d) : type_(Type::Double), double_(static_cast<double>(d)) {}

  Type type() const { return type_; }
  std::string_view as_string() const { return str_; }
  std::int64_t as_int() const { return int_; }
  std::uint64_t as_uint() const { return uint_; }
  double as_double() const { return double_; }
  bool as_bool() const { return bool_; }

  // The value as printed after "name=": strings are quoted when they hold spaces,
  // quotes, '=' or control characters, or are empty.
  std::string render() const;

 private:
  Type type_;
  std::string_view str_;
  union {
    std::int64_t int_ = 0;
    std::uint64_t uint_;
    double double_;
    bool bool_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

// True when an event of this level and target would pass the filter. Cheap: a relaxed
// atomic load decides most calls; use it to skip building costly fields.
bool enabled(Level level, std::string_view target);

// `text` quoted as the log writes a field value: quotes and backslashes escaped, control
// characters as escapes.
std::string debug_quoted(std::string_view text);

// Emit one event (checked against the filter first). Any thread may call these.
void event(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields);
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace halvex::log
