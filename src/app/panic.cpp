// The "PANIC" event and the terminate handler.
#include "app/panic.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/log.hpp"

namespace halvex::app {
namespace {

constexpr std::string_view kTarget = "halvex_server";

// Linux threads inherit the creating thread's name; a thread whose name still equals the
// process's own never set one.
std::array<char, 16> g_process_name{};
std::atomic<bool> g_in_panic{false};
std::atomic<bool> g_installed{false};

std::string thread_name_raw() {
  std::array<char, 16> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
  return name.data();
}

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "non-string panic payload";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : "non-string panic payload";
  } catch (...) {
    return "non-string panic payload";
  }
}

[[noreturn]] void report_and_abort(std::string_view location, std::string_view message) {
  // A panic while reporting a panic (a fault inside the log pipeline) aborts straight away.
  if (!g_in_panic.exchange(true)) {
    if (g_installed.load()) {
      log_panic_event(current_thread_name(), location, message);
    } else {
      // Logging is not set up yet: the report goes to standard error instead.
      std::fprintf(stderr, "panic at %.*s: %.*s\n", static_cast<int>(location.size()),
                   location.data(), static_cast<int>(message.size()), message.data());
    }
  }
  std::fflush(stdout);
  std::abort();
}

[[noreturn]] void terminate_handler() {
  // The throw site is gone by now: the handler can only name itself.
  const std::string text = current_exception_text();
  report_and_abort("<unknown>", text);
}

}  // namespace

std::string current_thread_name() {
  if (on_main_thread()) return "main";
  std::string name = thread_name_raw();
  if (name.empty() || name == g_process_name.data()) return "<unnamed>";
  return name;
}

std::string format_location(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

void log_panic_event(std::string_view thread, std::string_view location, std::string_view message) {
  log::error(kTarget, "PANIC", {{"thread", thread}, {"location", location}, {"message", message}});
}

void install_panic_hook() {
  pthread_getname_np(pthread_self(), g_process_name.data(), g_process_name.size());
  std::set_terminate(terminate_handler);
  g_installed.store(true);
}

void panic(std::string_view message, std::source_location location) {
  report_and_abort(format_location(location), message);
}

}  // namespace halvex::app
