// Process entry of the halvex server.
#include "app/app.hpp"
#include "common/allocator.hpp"

int main(int argc, char** argv) {
  // Before any thread exists: the arena cap only binds threads that have not yet allocated.
  halvex::common::configure_allocator();
  return halvex::app::runtime_main(argc, argv);
}
