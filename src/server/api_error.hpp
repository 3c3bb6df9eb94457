// ApiError: the one error type at the HTTP boundary (a kind fixing the status, and a message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/http_types.hpp"

namespace halvex::server {

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    NotFound,
    BadRequest,
    Conflict,
    Unauthorized,
    Forbidden,
    Internal,
    ServiceUnavailable,
    RequestTimeout,
    TooManyRequests,
    InsufficientStorage,
  };
  using enum Kind;

  ApiError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // Maps a module error to the HTTP kind; Io, InvalidData and Other become Internal.
  static ApiError from(const Error& error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int status() const { return status_of(kind_); }

  // Logs "HTTP error" (ERROR for 500, 503 and 507, else DEBUG) and renders
  // {"message":"..."} as application/json with the kind's status.
  Response into_response() const;

  static int status_of(Kind kind);
  static std::string_view code_text(Kind kind);  // "not_found", ...

 private:
  Kind kind_;
  std::string message_;
};

// Body {"message":"..."} written compactly; shared by ApiError and the middleware denials.
std::string message_body(std::string_view message);

// A JSON error response that is not an ApiError (no "HTTP error" event).
Response message_response(int status, std::string_view message);

}  // namespace halvex::server
