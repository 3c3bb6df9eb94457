// random_id: 32 lower-case hexadecimal digits from 16 bytes of the OS random source.
#pragma once

#include <string>

namespace halvex::llm {

// The id of conversations, models and history documents. A failing random source ends the
// process ("failed to generate random id").
std::string random_id() noexcept;

}  // namespace halvex::llm
