/*
 * Covers logging from the call to the rendered line: how a record becomes text, which levels and
 * targets a filter lets through, and what reaches the outputs. The formatting and filter tests
 * call format_line and Filter directly, with no pipeline. The others use the free logging
 * functions, which act on one pipeline shared by the process, so each of them installs its own or
 * a capture for its duration. Tests that install a pipeline by hand must put the old one back, or
 * later tests would log into theirs.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "common/log_capture.hpp"
#include "common/log_filter.hpp"
#include "common/log_pipeline.hpp"

namespace halvex::log {
namespace {

// Renders each record when it is written and keeps just the text, so no Record has to outlive the
// logging call. The lock covers writes from several threads; the tests read the lines directly, as
// they log from their own thread.
class Collect final : public Output {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(format_line(r, false));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Installs a filter and a collecting output for one test, restoring the old pipeline after.
struct Installed {
  // The collector has a default member initializer, so it already exists when this body adds it to
  // the pipeline. The test and the pipeline share it.
  explicit Installed(std::string_view directives) {
    auto p = std::make_shared<Pipeline>();
    EXPECT_TRUE(Filter::parse_strict(directives, p->filter));
    p->outputs.push_back(out);
    previous = install_pipeline(std::move(p));
  }
  ~Installed() { install_pipeline(previous); }
  std::shared_ptr<Collect> out = std::make_shared<Collect>();
  std::shared_ptr<const Pipeline> previous;
};

std::chrono::system_clock::time_point at(std::int64_t unix_micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(unix_micros));
}

TEST(LogFormat, RendersEveryFieldKind) {
  std::string name = "books";
  // Text values are quoted only when they need it: "books" stays bare, while a space, an empty
  // value, a quote or a newline brings quotes and, where needed, escapes. That keeps each
  // key=value pair separable in the line.
  const Field fields[] = {{"collection", name},
                          {"hits", 42},
                          {"neg", -7},
                          {"big", std::numeric_limits<std::uint64_t>::max()},
                          {"ratio", 0.25},
                          {"ok", true},
                          {"text", "two words"},
                          {"empty", ""},
                          {"quote", std::string_view("a\"b\nc")}};
  Record r{Level::Info, at(1769903999123456), "halvex::search", "query done", fields};
  EXPECT_EQ(format_line(r, false),
            "2026-01-31T23:59:59.123456Z  INFO halvex::search: query done collection=books "
            "hits=42 neg=-7 big=18446744073709551615 ratio=0.25 ok=true text=\"two words\" "
            "empty=\"\" quote=\"a\\\"b\\nc\"");
}

TEST(LogFormat, ColourOnlyWhenAsked) {
  const Field fields[] = {{"n", 1u}};
  Record r{Level::Error, at(0), "halvex_server", "boom", fields};
  EXPECT_EQ(format_line(r, false), "1970-01-01T00:00:00.000000Z ERROR halvex_server: boom n=1");
  std::string colored = format_line(r, true);
  // The colour codes wrap the level name alone, so the rest of the line stays plain text.
  EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_line(r, false).find('\x1b'), std::string::npos);
}

TEST(LogFormat, MessageCannotBreakTheLine) {
  // A newline in the message becomes a backslash and an n, keeping one record on one line. Unlike
  // a field value, the message gets no quotes.
  Record r{Level::Warn, at(0), "t", "a\nb", {}};
  EXPECT_EQ(format_line(r, false), "1970-01-01T00:00:00.000000Z  WARN t: a\\nb");
}

TEST(LogFilter, DirectiveTable) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool passes;
  };
  // A target directive covers the target itself and what follows it after "::", so halvex::search
  // matches halvex::search::cache but not halvex::searchy. The more specific directive wins even
  // when it is stricter: with "debug,halvex::search=error", a warning from halvex::search is
  // stopped and one from halvex::index passes. A target without a level lets even trace through,
  // and a filter with no directives passes nothing.
  const Case cases[] = {
      {"info", Level::Info, "halvex::search", true},
      {"info", Level::Warn, "x", true},
      {"info", Level::Debug, "x", false},
      {"INFO", Level::Info, "x", true},
      {"off", Level::Error, "x", false},
      {"", Level::Error, "x", false},
      {",,", Level::Error, "x", false},
      {"trace", Level::Trace, "x", true},
      {"halvex::search=debug", Level::Debug, "halvex::search", true},
      {"halvex::search=debug", Level::Debug, "halvex::search::cache", true},
      {"halvex::search=debug", Level::Error, "halvex::server", false},
      {"halvex::search=debug", Level::Error, "halvex::searchy", false},
      {"warn,halvex::search=debug", Level::Debug, "halvex::search", true},
      {"warn,halvex::search=debug", Level::Info, "halvex::index", false},
      {"debug,halvex::search=error", Level::Warn, "halvex::search", false},
      {"debug,halvex::search=error", Level::Warn, "halvex::index", true},
      {"halvex", Level::Trace, "halvex::x", true},
      {"4", Level::Debug, "x", true},
      {" info , ", Level::Info, "x", true},
  };
  for (const auto& c : cases) {
    Filter f;
    ASSERT_TRUE(Filter::parse_strict(c.filter, f)) << c.filter;
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << c.filter << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, StrictRefusesWhatLenientSkips) {
  Filter f;
  EXPECT_FALSE(Filter::parse_strict("info,halvex=loud", f));
  EXPECT_FALSE(Filter::parse_strict("[span]=info", f));
  std::vector<DirectiveError> errors;
  // The lenient parse keeps the valid "debug" and lists the two bad directives in the order they
  // appear; the strict one refuses the whole text for one bad part.
  Filter lenient = Filter::parse_lenient("debug,halvex=loud,=info", errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].directive, "halvex=loud");
  EXPECT_EQ(errors[0].reason, "invalid level");
  EXPECT_EQ(errors[1].directive, "=info");
  EXPECT_TRUE(lenient.enabled(Level::Debug, "halvex::x"));
}

TEST(Log, LevelFilteringReachesOutputs) {
  Installed inst("info");
  EXPECT_TRUE(enabled(Level::Info, "halvex::search"));
  EXPECT_FALSE(enabled(Level::Debug, "halvex::search"));
  debug("halvex::search", "hidden");
  trace("halvex::search", "hidden");
  info("halvex::search", "shown", {{"n", 1}});
  warn("halvex::search", "shown");
  error("halvex::search", "shown");
  ASSERT_EQ(inst.out->lines.size(), 3u);
  EXPECT_TRUE(inst.out->lines[0].ends_with(" INFO halvex::search: shown n=1"));
}

TEST(Log, CaptureRecordsFieldsOfEveryType) {
  // The directive also covers halvex::index::docstore below it, so the later event from
  // halvex::search is not recorded and exactly one remains.
  LogCapture capture("halvex::index=debug");
  std::string owned = "owned text";
  std::size_t size = 12;
  std::uint32_t u32 = 7;
  float f = 0.5f;
  char buf[] = "array";
  // The last field is built from a temporary string that is gone once this statement ends. The
  // checks below read it afterwards, so the capture has to hold its own copy of the text.
  debug("halvex::index::docstore", "values",
        {{"s", owned},
         {"sz", size},
         {"u32", u32},
         {"f", f},
         {"neg", -3L},
         {"b", false},
         {"arr", buf},
         {"sv", std::string_view("view")},
         {"tmp", owned + "!"}});
  debug("halvex::search", "other target");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Debug);
  EXPECT_EQ(e.target, "halvex::index::docstore");
  EXPECT_EQ(e.field("s"), "owned text");
  EXPECT_EQ(e.field("sz"), "12");
  EXPECT_EQ(e.field("u32"), "7");
  EXPECT_EQ(e.field("f"), "0.5");
  EXPECT_EQ(e.field("neg"), "-3");
  EXPECT_EQ(e.field("b"), "false");
  EXPECT_EQ(e.field("arr"), "array");
  EXPECT_EQ(e.field("sv"), "view");
  EXPECT_EQ(e.field("tmp"), "owned text!");
  // A key that was not logged reads as empty text instead of failing.
  EXPECT_EQ(e.field("missing"), "");
  EXPECT_EQ(capture.find("values").size(), 1u);
}

TEST(Log, NothingPassesWithoutPipeline) {
  // With no pipeline every level is off and a logging call does nothing, so code may log before
  // setup has run.
  auto previous = install_pipeline(nullptr);
  EXPECT_FALSE(enabled(Level::Error, "x"));
  error("x", "dropped");
  install_pipeline(previous);
}

}  // namespace
}  // namespace halvex::log
