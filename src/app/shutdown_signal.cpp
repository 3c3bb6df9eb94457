// The shutdown flag's signal task.
#include "app/shutdown_signal.hpp"

#include <fmt/format.h>

#include <csignal>

#include "app/panic.hpp"
#include "common/log.hpp"

namespace halvex::app {
namespace {

constexpr std::string_view kTarget = "halvex_server";

void raise_flag(int signo, std::stop_source& flag) {
  if (flag.stop_requested()) return;  // one event for the first signal only
  log::info(kTarget, signo == SIGINT ? "Received SIGINT (ctrl+c)" : "Received SIGTERM");
  flag.request_stop();
}

}  // namespace

void spawn_shutdown_signal(Runtime& runtime, std::stop_source flag) {
  auto handler = [flag](int signo) mutable { raise_flag(signo, flag); };
  int failed = 0;
  if (auto ok = runtime.on_first_signal({SIGTERM, SIGINT}, handler, &failed); !ok) {
    if (failed == SIGTERM) {
      panic(fmt::format("failed to register SIGTERM handler: {}", ok.error().message));
    }
    // SIGTERM is registered on its own so that it still ends the process cleanly.
    if (!runtime.on_first_signal({SIGTERM}, handler)) {
      panic("failed to register SIGTERM handler");
    }
    runtime.spawn([handler]() mutable { handler(SIGINT); });
  }
}

}  // namespace halvex::app
