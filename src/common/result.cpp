// Error helpers.
#include "common/result.hpp"

#include <cstring>

namespace halvex {

// The switch has no default, so a compiler can warn of an enumerator without a name; the return
// after it serves values outside the enum.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Internal: return "internal";
    case ErrorKind::Io: return "io";
    case ErrorKind::InvalidData: return "invalid_data";
    case ErrorKind::Other: return "other";
    case ErrorKind::BadRequest: return "bad_request";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::Unauthorized: return "unauthorized";
    case ErrorKind::Forbidden: return "forbidden";
    case ErrorKind::ServiceUnavailable: return "service_unavailable";
    case ErrorKind::RequestTimeout: return "request_timeout";
    case ErrorKind::TooManyRequests: return "too_many_requests";
    case ErrorKind::InsufficientStorage: return "insufficient_storage";
  }
  return "internal";
}

Error Error::from_errno(int err) {
  return Error{ErrorKind::Io, std::strerror(err), err};
}

// The context is joined as it stands, so it must bring its own separator: "open x: " with ENOENT
// gives "open x: No such file or directory" on Linux.
Error Error::from_errno(int err, std::string_view context) {
  std::string message(context);
  message += std::strerror(err);
  return Error{ErrorKind::Io, std::move(message), err};
}

}  // namespace halvex
