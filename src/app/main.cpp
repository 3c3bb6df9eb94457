// Process entry of the halvex server.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Halvex search engine server\n"
    "\n"
    "Usage: halvex [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
