/*
 * Checks how error numbers map to kinds and that a message survives conversion to the general
 * error value.
 */
#include "crates/marrel-error/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace marrel {
namespace {

TEST(IoErrorTest, KindsAndMessages) {
  EXPECT_EQ(IoError::FromErrno(ENOENT).kind(), IoError::Kind::kNotFound);
  EXPECT_EQ(IoError::FromErrno(ENOENT).message(), "No such file or directory");
  EXPECT_EQ(IoError::FromErrno(EACCES).kind(), IoError::Kind::kPermissionDenied);
  // EPIPE has no case of its own in the mapping, so it takes the default kind.
  EXPECT_EQ(IoError::FromErrno(EPIPE).kind(), IoError::Kind::kOther);
  const IoError bad = InvalidDataError("could not parse x: invalid digit found in string");
  EXPECT_EQ(bad.kind(), IoError::Kind::kInvalidData);
  EXPECT_EQ(bad.ToError().message(), "could not parse x: invalid digit found in string");
}

}  // namespace
}  // namespace marrel
