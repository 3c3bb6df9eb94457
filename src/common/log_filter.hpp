// Log filter directives: "info", "halvex::search=debug", comma-separated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace halvex::log {

// One directive: an empty target applies to every target; otherwise to the target and
// the targets below it ("halvex::search" covers "halvex::search::cache").
struct Directive {
  std::string target;
  Level level = Level::Info;  // most verbose level enabled; Off enables none
};

struct DirectiveError {
  std::string directive;
  std::string reason;
};

// Parses one directive: a level (off, error, warn, info, debug, trace in any case, or
// 0..5 from off to trace), "target=level", or a target alone (all levels).
bool parse_directive(std::string_view text, Directive& out, std::string& reason);

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Parses comma-separated directives; empty items are skipped. Strict parsing fails
  // on the first bad directive (returns false); lenient parsing skips bad ones and
  // lists them in `errors`.
  static bool parse_strict(std::string_view text, Filter& out);
  static Filter parse_lenient(std::string_view text, std::vector<DirectiveError>& errors);

  // The most specific matching directive decides; with none matching, nothing passes.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables (Off when none).
  Level most_verbose() const { return most_verbose_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific (longest target) first
  Level most_verbose_ = Level::Off;
};

}  // namespace halvex::log
