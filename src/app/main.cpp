// Process entry of the halvex server.
#include "app/app.hpp"

int main(int argc, char** argv) { return halvex::app::runtime_main(argc, argv); }
