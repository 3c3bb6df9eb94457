// Fatal internal errors: the "PANIC" event and the process-wide terminate handler.
//
// Every fatal fault ends the same way: one ERROR event "PANIC" (target halvex_server) with the
// thread's name, the source location and the message, then abort(). Nothing is unwound.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace halvex::app {

// Installs the terminate handler that reports an uncaught exception as a panic (the
// exception's what() or string payload as the message; "non-string panic payload" otherwise).
// Call once logging is set up; it replaces the previous handler. Records the calling thread
// as the main thread.
void install_panic_hook();

// Logs the "PANIC" event and aborts. Any thread.
[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// The `thread` field of the event: the thread's own name, "main" on the main thread,
// "<unnamed>" for a thread that never set a name.
std::string current_thread_name();

// "file:line:column".
std::string format_location(const std::source_location& location);

// Emits the event without aborting (the hook's first half; tests use it directly).
void log_panic_event(std::string_view thread, std::string_view location, std::string_view message);

}  // namespace halvex::app
