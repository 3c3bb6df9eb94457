// hold_while_file_exists and hold_while_file_names_step.
#include "persistence/test_hold.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace halvex::persistence {

// Blocks the calling thread for as long as a file on disk says so, by polling. One function looks
// only at the file's existence, the other at its first line. Both test the condition once before
// logging, so a step that is not held leaves no log line.
void hold_while_file_exists(const char* env, std::string_view target, std::string_view message,
                            log::Fields fields) {
  const char* file = std::getenv(env);
  if (file == nullptr || *file == '\0' || ::access(file, F_OK) != 0) return;
  log::info(target, message, fields);
  while (::access(file, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void hold_while_file_names_step(const char* env, std::string_view step, std::string_view target,
                                std::string_view message, log::Fields fields) {
  const char* file = std::getenv(env);
  if (file == nullptr || *file == '\0') return;
  // Opens the file afresh on each look, so a rewritten line is noticed. A missing or empty file
  // fails getline and ends the hold.
  const auto names_step = [&] {
    std::ifstream in(file);
    std::string line;
    return std::getline(in, line) && line == step;
  };
  if (!names_step()) return;
  log::info(target, message, fields);
  while (names_step()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace halvex::persistence
