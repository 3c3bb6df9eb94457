// The shutdown flag and the task that raises it on SIGTERM or SIGINT.
#pragma once

#include <stop_token>

#include "app/runtime.hpp"

namespace halvex::app {

// Registers SIGTERM and SIGINT on the runtime. On the first of them it logs "Received SIGTERM"
// or "Received SIGINT (ctrl+c)" and requests a stop on `flag`; later signals are caught and
// ignored. The flag is a stop_source: it is set once and never reset, and a stop_token taken
// after it was set reports the stop at once. A SIGTERM that cannot be registered is fatal
// ("failed to register SIGTERM handler: {}"); a SIGINT that cannot be registered acts as if
// SIGINT had arrived.
void spawn_shutdown_signal(Runtime& runtime, std::stop_source flag);

}  // namespace halvex::app
