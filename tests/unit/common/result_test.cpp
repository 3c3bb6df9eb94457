/*
 * Checks that a Result holds either the value or the error from fail, and that from_errno keeps
 * the number and appends the system's text to the given prefix.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace halvex {
namespace {

Result<int> parse_positive(int v) {
  // Zero is refused along with negative numbers.
  if (v <= 0) return fail(ErrorKind::BadRequest, "not positive");
  return v;
}

TEST(Result, CarriesValueOrError) {
  EXPECT_EQ(*parse_positive(3), 3);
  auto r = parse_positive(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(r.error().message, "not positive");
}

TEST(Result, ErrnoErrorsKeepTheNumber) {
  Error e = Error::from_errno(ENOENT, "open /x: ");
  EXPECT_EQ(e.kind, ErrorKind::Io);
  EXPECT_EQ(e.os_error, ENOENT);
  EXPECT_EQ(e.message, "open /x: No such file or directory");
}

}  // namespace
}  // namespace halvex
