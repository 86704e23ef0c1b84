/*
 * Covers Uuid::Parse and Uuid::ToString: the accepted spellings must lead to one canonical text,
 * and rejected ones to an exact message. NewV4 is not exercised here.
 */
#include "src/common/uuid.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

constexpr char kCanonical[] = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, ReadsEveryFormAndWritesLowerCaseGrouped) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    const auto uuid = Uuid::Parse(form);
    // The assertion stops the test before a missing value is dereferenced below; error() is
    // evaluated only when it fails, as a parsed result holds no error.
    ASSERT_TRUE(uuid.has_value()) << form << ": " << uuid.error();
    EXPECT_EQ(uuid->ToString(), kCanonical) << form;
  }
  // A default Uuid has its bytes zeroed by the member initialiser.
  EXPECT_EQ(Uuid{}.ToString(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, FailureTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string kChar =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // The positions show the offset at work: a bad last character is at 36 in the grouped form but
  // at 37 inside braces. After the nine-character prefix, the two-byte character at body index 35
  // is reported at 35 + 9 + 1 = 45 and quoted whole.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e5504410b1426f9247bb680e5fe0cg", kChar + "`g` at 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cx", kChar + "`x` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cz}", kChar + "`z` at 37"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", kChar + "`\xc3\xa9` at 45"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f9-247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8a}", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const Case& c : cases) {
    const auto uuid = Uuid::Parse(c.text);
    ASSERT_FALSE(uuid.has_value()) << c.text;
    EXPECT_EQ(uuid.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::common
