/*
 * Covers what is logged when the process dies, from the fields of the PANIC event to the whole
 * path from panic() or an uncaught exception to the abort. Plain cases read events through
 * LogCapture in this process. Death tests run their statement in a child process, so
 * log_to_stderr() first routes the events to standard error, where EXPECT_DEATH can match them.
 */
#include "app/panic.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <source_location>
#include <thread>

#include "common/log_capture.hpp"
#include "common/log_pipeline.hpp"

namespace halvex::app {
namespace {

// Events as plain lines on standard error, where a death test can match them.
class StderrOutput final : public log::Output {
 public:
  void write(const log::Record& record) override {
    std::fprintf(stderr, "%s\n", log::format_line(record, false).c_str());
  }
};

// The trace filter lets every level through. Call this inside the death test's statement, so that
// the installed pipeline stays in the child.
void log_to_stderr() {
  auto pipeline = std::make_shared<log::Pipeline>();
  std::vector<log::DirectiveError> ignored;
  pipeline->filter = log::Filter::parse_lenient("trace", ignored);
  pipeline->outputs.push_back(std::make_shared<StderrOutput>());
  log::install_pipeline(std::move(pipeline));
}

TEST(PanicTest, EventCarriesThreadLocationAndMessage) {
  log::LogCapture capture;
  log_panic_event("worker-1", "src/x.cpp:10:5", "boom");
  const auto events = capture.find("PANIC");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "halvex_server");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"thread", "worker-1"}));
  EXPECT_EQ(events[0].fields[1],
            (std::pair<std::string, std::string>{"location", "src/x.cpp:10:5"}));
  EXPECT_EQ(events[0].fields[2], (std::pair<std::string, std::string>{"message", "boom"}));
}

TEST(PanicTest, ThreadNames) {
  install_panic_hook();  // records the process's own thread name
  EXPECT_EQ(current_thread_name(), "main");
  std::string named, unnamed;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "build-3");
    named = current_thread_name();
  }).join();
  // On Linux a new thread inherits its creator's name, so an unset name is not empty. That is why
  // the hook has to record the process's own name first.
  std::thread([&] { unnamed = current_thread_name(); }).join();
  EXPECT_EQ(named, "build-3");
  EXPECT_EQ(unnamed, "<unnamed>");
}

TEST(PanicTest, LocationIsFileLineColumn) {
  const auto here = std::source_location::current();
  EXPECT_EQ(format_location(here), std::string(here.file_name()) + ":" +
                                       std::to_string(here.line()) + ":" +
                                       std::to_string(here.column()));
}

TEST(PanicDeathTest, PanicLogsTheEventAndAborts) {
  // This style runs the test binary again for the child instead of only forking, which suits a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        log_to_stderr();
        install_panic_hook();
        panic("invalid HALVEX_QUERY_TIMEOUT_MS: abc");
      },
      "ERROR halvex_server: PANIC thread=main location=.*panic_test.cpp:[0-9]+:[0-9]+ "
      "message=\"invalid HALVEX_QUERY_TIMEOUT_MS: abc\"");
}

TEST(PanicDeathTest, UncaughtExceptionInAThreadIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An exception that leaves a thread function ends in std::terminate, so join does not return. No
  // source location comes with it, hence <unknown>.
  EXPECT_DEATH(
      {
        log_to_stderr();
        install_panic_hook();
        std::thread([] {
          pthread_setname_np(pthread_self(), "build-7");
          throw std::runtime_error("boom");
        }).join();
      },
      "PANIC thread=build-7 location=<unknown> message=boom");
  // An int carries no text, so a fixed message takes its place.
  EXPECT_DEATH(
      {
        log_to_stderr();
        install_panic_hook();
        std::thread([] { throw 42; }).join();
      },
      "PANIC thread=<unnamed> .*message=\"non-string panic payload\"");
}

}  // namespace
}  // namespace halvex::app
