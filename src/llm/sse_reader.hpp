// SseReader: the text pieces of a streamed chat completion, read block by block from the
// provider's server-sent events as the body arrives.
#pragma once

#include <string>
#include <string_view>

namespace halvex::llm {

class SseReader {
 public:
  struct Read {
    std::string text;   // the answer texts of the blocks this read completed, joined
    bool done = false;  // a "data: [DONE]" line was among them
  };

  // Takes the next piece of the body. Invalid UTF-8 is replaced; a character split between
  // two pieces is kept whole. Blocks end with two line feeds; a line's one trailing CR is
  // dropped. A "data:" payload that parses and has choices[0].delta.content as a non-empty
  // string adds that string; other lines and payloads are passed over.
  Read feed(std::string_view piece);
  // Bytes held for blocks not ended yet.
  std::size_t pending() const { return pending_.size() + carry_.size(); }

 private:
  std::string pending_;  // text of blocks not ended yet
  std::string carry_;    // bytes of a character the last piece cut off
};

}  // namespace halvex::llm
