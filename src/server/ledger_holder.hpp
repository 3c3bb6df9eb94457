// Who holds bytes on the server's byte budgets (the queued bodies, the answers waiting for their
// readers), and the key that holds the most, as the refusals' log lines name them.
#pragma once

#include <cstdint>
#include <string>

namespace halvex::server {

// `key` tells keys apart ("" for a request without one); `label` (at most the key's first 4
// characters) and `route` name the holder in a refusal's log line.
struct LedgerHolder {
  std::string key;
  std::string label;
  std::string route;
};

// The key that holds the most, by its label and the route of its largest hold, and its bytes.
struct LargestHolder {
  std::string label;
  std::string route;
  std::uint64_t bytes = 0;
};

}  // namespace halvex::server
