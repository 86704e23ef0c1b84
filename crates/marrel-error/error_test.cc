/*
 * Pins the exact report text for zero, one and two causes, the copying done when a named error is
 * wrapped, and the exception thrown by a fault.
 */
#include <gtest/gtest.h>

#include "crates/marrel-error/error.h"

namespace marrel {
namespace {

TEST(Error, ReportPrintsTheChainOfCauses) {
  const Error plain("no device");
  EXPECT_EQ(plain.Report(), "no device");

  const Error one = Error("file missing").Context("cannot load dataset");
  EXPECT_EQ(one.message(), "cannot load dataset");
  EXPECT_EQ(one.Report(), "cannot load dataset\n\nCaused by:\n    file missing");

  // Two causes switch the report to its numbered form, and the newline in the innermost message
  // exercises the seven-space continuation indent.
  const Error two = Error("line one\nline two").Context("inner").Context("outer");
  ASSERT_EQ(two.causes().size(), 2u);
  EXPECT_EQ(two.Report(),
            "outer\n\nCaused by:\n"
            "    0: inner\n"
            "    1: line one\n       line two");
  // Wrapping a named error leaves the original untouched.
  const Error wrapped = one.Context("outermost");
  EXPECT_EQ(one.causes().size(), 1u);
  EXPECT_EQ(wrapped.causes().front(), "cannot load dataset");
}

TEST(Error, FaultThrowsItsMessage) {
  try {
    Fault("broken invariant");
    // Fails the test if no exception left the call above.
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "broken invariant");
  }
}

}  // namespace
}  // namespace marrel
