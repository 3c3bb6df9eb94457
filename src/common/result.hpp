// Result and Error: the one error vocabulary of every module.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace halvex {

// A small, closed set of error kinds. Io carries the operating system's error
// number; InvalidData is corrupt or malformed input (a file to quarantine, a
// request to refuse); the rest map one-to-one to HTTP statuses at the API boundary.
enum class ErrorKind : std::uint8_t {
  Internal,
  Io,
  InvalidData,
  Other,
  BadRequest,
  NotFound,
  Conflict,
  Unauthorized,
  Forbidden,
  ServiceUnavailable,
  RequestTimeout,
  TooManyRequests,
  InsufficientStorage,
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;
  int os_error = 0;  // errno for ErrorKind::Io, else 0

  // An I/O error from errno, with the system's description as message.
  static Error from_errno(int err);
  // The same, with a prefix such as "open /path: ".
  static Error from_errno(int err, std::string_view context);

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// `return fail(ErrorKind::BadRequest, "...")` from any function returning Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message), 0});
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace halvex
