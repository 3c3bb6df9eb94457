// Log filter directives: parsing and matching.
#include "common/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace halvex::log {
namespace {

// Turns comma-separated directives into a filter and decides whether a level and target pass it.
// Each item is parsed into a target and a level, and the constructor sorts them by target length,
// longest first. That order lets the lookup stop at its first match, so it must hold for as long
// as the filter is used. Lower level values are more verbose, so an event passes when its level is
// at least the directive's.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Lowercases only `a`, so `b` must already be lowercase, as the names in parse_level() are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool parse_level(std::string_view s, Level& out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
      {"0", Level::Off},     {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},    {"4", Level::Debug},     {"5", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (iequals(s, name)) {
      out = level;
      return true;
    }
  }
  return false;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// The remainder must be empty or start with `::`, so `halvex::search` covers
// `halvex::search::cache` but not `halvex::searcher`.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

bool parse_directive(std::string_view text, Directive& out, std::string& reason) {
  text = trim(text);
  // Splits at the first `=`. In `a=b=info` the level text is `b=info`, which fails as an invalid
  // level.
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    Level level;
    // Levels are tried before targets, so a lone `debug` or `4` is a level. A target with such a
    // name needs the long form, `debug=trace`.
    if (parse_level(text, level)) {
      out = Directive{"", level};
      return true;
    }
    if (valid_target(text)) {
      out = Directive{std::string(text), Level::Trace};
      return true;
    }
    reason = "invalid filter directive";
    return false;
  }
  std::string_view target = trim(text.substr(0, eq));
  std::string_view level_text = trim(text.substr(eq + 1));
  // Also rejects `=info`: only a lone level yields the empty target that matches everything.
  if (!valid_target(target)) {
    reason = "invalid target";
    return false;
  }
  Level level;
  if (!parse_level(level_text, level)) {
    reason = "invalid level";
    return false;
  }
  out = Directive{std::string(target), level};
  return true;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Stable: among equally specific directives the later one wins, so reverse first.
  std::reverse(directives_.begin(), directives_.end());
  // For `info,debug` the reversal puts debug first, and the stable sort keeps it there because
  // both targets have length 0, so debug wins.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const auto& a, const auto& b) { return a.target.size() > b.target.size(); });
  // An upper bound for the fast path, not a decision: `trace,info` gives Trace, though info is the
  // directive that applies.
  for (const auto& d : directives_) {
    if (d.level < most_verbose_) most_verbose_ = d.level;
  }
}

// `out` is assigned only when every item parses, so a failure leaves the caller's filter as it
// was.
bool Filter::parse_strict(std::string_view text, Filter& out) {
  std::vector<Directive> directives;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma the position is npos, and substr() takes the rest of the text.
    std::string_view item = text.substr(0, comma);
    if (!trim(item).empty()) {
      Directive d;
      std::string reason;
      if (!parse_directive(item, d, reason)) return false;
      directives.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  out = Filter(std::move(directives));
  return true;
}

// Errors are appended to what the list already holds. `info,x=loud` yields a filter with info and
// one entry, `x=loud` with "invalid level". Empty text gives a filter that passes nothing.
Filter Filter::parse_lenient(std::string_view text, std::vector<DirectiveError>& errors) {
  std::vector<Directive> directives;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!trim(item).empty()) {
      Directive d;
      std::string reason;
      if (parse_directive(item, d, reason)) {
        directives.push_back(std::move(d));
      } else {
        errors.push_back({std::string(trim(item)), std::move(reason)});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is the highest value and would otherwise pass the `>=` test of whichever directive
  // matched.
  if (level >= Level::Off) return false;
  for (const auto& d : directives_) {
    // The first match is final, even when it rejects. With `info,halvex::search=error`, a Warn
    // event from halvex::search fails, although info alone would let it through.
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return false;
}

}  // namespace halvex::log
