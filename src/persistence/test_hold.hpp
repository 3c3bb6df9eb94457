// Test seams of the persistence module: a step held while a file named by an environment
// variable exists, so that a test can stop the process (or act beside it) at that step.
#pragma once

#include <string_view>

#include "common/log.hpp"

namespace halvex::persistence {

// While the file named by the environment variable `env` exists: logs `message` once (INFO,
// `target`) and waits, looking again every 10 ms. Returns at once when the variable is unset
// or empty. Keeps no static state, so a hold may outlast the process's static objects (a flush
// task still held when the process ends).
void hold_while_file_exists(const char* env, std::string_view target, std::string_view message,
                            log::Fields fields);

// While the first line of the file named by the environment variable `env` is `step`: logs
// `message` once (INFO, `target`) and waits, reading it again every 10 ms. Returns at once when
// the variable is unset or empty, or the file names another step.
void hold_while_file_names_step(const char* env, std::string_view step, std::string_view target,
                                std::string_view message, log::Fields fields);

}  // namespace halvex::persistence
