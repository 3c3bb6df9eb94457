// Process entry of the halvex server.
#include "app/app.hpp"
#include "common/allocator.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so every arena is made under these settings.
  halvex::common::configure_allocator();
  return halvex::app::runtime_main(argc, argv);
}
