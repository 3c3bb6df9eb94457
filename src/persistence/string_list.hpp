// Writer and reader of the archived string list (schema/strings.fbs).
//
// A list of n strings is two vectors: `bytes`, the strings concatenated without separators,
// and `ends`, n unsigned 64-bit end offsets, string i being bytes[ends[i - 1], ends[i]) with
// ends[-1] = 0. One blob instead of n FlatBuffers strings makes a list of a million
// dictionary entries two copies to write and two to read, instead of a million small
// records to build, verify and copy.
//
// The reader checks, in this order: the ends never decrease, none passes the bytes, the last
// equals the length of the bytes (so no byte is unaccounted for), and every string is valid
// UTF-8 (the blob as a whole, and no string starting inside a character). The UTF-8 check of
// a large list runs in parallel blocks; the first failing string in list order is reported.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <string_view>

#include "common/result.hpp"
#include "index/doc_column_strings.hpp"
#include "persistence/schema/strings_generated.h"

namespace halvex::persistence {

// The list holding the strings of `pool`, in order.
flatbuffers::Offset<fb::StringList> add_string_list(flatbuffers::FlatBufferBuilder& fbb,
                                                    const index::StringPool& pool);

// The strings of `list` (an absent list is empty), checked as above. Errors are the archive's
// invalid-data error; `what` names the list: "<what>: end 7 of string 2 is below 9, the end
// before it", "<what>: end 40 of string 3 is past the 38 bytes", "<what>: 38 bytes but the
// strings end at 30", "<what>[5] is not valid UTF-8".
Result<index::StringPool> read_string_list(const fb::StringList* list, std::string_view what);

}  // namespace halvex::persistence
