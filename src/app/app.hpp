// The process: runtime_main builds the runtime and runs async_main, the whole start-up,
// serving and shutdown sequence, to its exit status.
#pragma once

#include "app/runtime.hpp"

namespace halvex::app {

// The process entry: builds the runtime, runs async_main on the calling (main) thread, shuts
// the runtime down and returns the exit status. A runtime that cannot be built is a panic
// ("Failed building the Runtime").
int runtime_main(int argc, const char* const* argv);

// Start-up, serving and shutdown, in order. Returns the exit status: 0 after a clean shutdown
// or --help, 1 after a start-up error written as one line to standard error or a failed
// server, 2 for a rejected command line. Fatal internal errors abort through panic().
int async_main(Runtime& runtime, int argc, const char* const* argv);

}  // namespace halvex::app
