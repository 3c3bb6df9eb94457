// SseReader: block splitting and delta extraction.
#include "llm/sse_reader.hpp"

#include <boost/json/value.hpp>

#include "common/record_reader.hpp"
#include "common/utf8.hpp"

namespace halvex::llm {
namespace {

// Bytes at the end of `s` that start a UTF-8 character the text does not finish yet.
std::size_t unfinished_tail(std::string_view s) {
  const std::size_t n = s.size();
  // A UTF-8 character has at most four bytes, so an unfinished one leaves at most three. For "a"
  // followed by 0xe2 0x82, back=1 is a continuation byte and back=2 finds a lead needing three, so
  // 2 is returned.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = 0;
    if ((c & 0xe0) == 0xc0)
      need = 2;
    else if ((c & 0xf0) == 0xe0)
      need = 3;
    else if ((c & 0xf8) == 0xf0)
      need = 4;
    // ASCII and impossible lead bytes leave need at 0, so they are not held back and go on to be
    // replaced.
    return need > back ? back : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void read_block(std::string_view block, SseReader::Read& out) {
  while (!block.empty()) {
    const auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string_view payload = trim(line.substr(5));
    if (payload == "[DONE]") {
      // Scanning goes on after the marker, so later lines of the same block still count.
      out.done = true;
      continue;
    }
    auto v = common::parse_json(payload);
    if (!v) continue;
    // Each step yields null when the shape differs, so an empty choices array or a missing delta
    // falls through without throwing.
    const auto* top = v->if_object();
    const auto* choices = top ? top->if_contains("choices") : nullptr;
    const auto* list = choices ? choices->if_array() : nullptr;
    const auto* first = list && !list->empty() ? (*list)[0].if_object() : nullptr;
    const auto* delta = first ? first->if_contains("delta") : nullptr;
    const auto* delta_obj = delta ? delta->if_object() : nullptr;
    const auto* content = delta_obj ? delta_obj->if_contains("content") : nullptr;
    if (content && content->is_string() && !content->get_string().empty()) {
      out.text.append(content->get_string());
    }
  }
}

}  // namespace

SseReader::Read SseReader::feed(std::string_view piece) {
  std::string bytes = std::move(carry_);
  bytes.append(piece);
  const std::size_t tail = unfinished_tail(bytes);
  // The cut-off bytes wait here for the next piece; converting them now would turn half a
  // character into a replacement.
  carry_ = bytes.substr(bytes.size() - tail);
  bytes.resize(bytes.size() - tail);
  pending_ += common::utf8_lossy(bytes);

  Read out;
  std::size_t start = 0;
  while (true) {
    const auto end = pending_.find("\n\n", start);
    if (end == std::string::npos) break;
    // The block is a view into pending_, so nothing may be erased until the loop ends.
    read_block(std::string_view(pending_).substr(start, end - start), out);
    start = end + 2;
  }
  // start is just past the last separator, or 0 when no block ended.
  pending_.erase(0, start);
  return out;
}

}  // namespace halvex::llm
