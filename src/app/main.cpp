// Process entry of the halvex server.
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "common/allocator.hpp"
#include "text/ascii_fold.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so every arena is made under these settings.
  halvex::common::configure_allocator();
  halvex::text::prepare_ascii_fold_in_background();
  const int status = halvex::app::runtime_main(argc, argv);
  // Everything that must reach disk or the terminal is written by now (the log is flushed as
  // async_main returns). Detached threads (an update check waiting on the network, ingest
  // connections) may still run: ending without static destructors keeps them from touching
  // torn-down globals.
  std::fflush(nullptr);
  std::_Exit(status);
}
