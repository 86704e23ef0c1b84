/*
 * Checks trimming and lower-casing together, then that LowerCaseFull alone keeps the blanks.
 */
#include "src/common/unicode_text/unicode_text.h"

#include <gtest/gtest.h>

namespace corvane::common {
namespace {

TEST(UnicodeTextTest, NormalizedNames) {
  struct Case {
    std::string text;
    std::string normalized;
  };
  // The byte 0xFF cannot occur in UTF-8, so "A\xff" ends in U+FFFD.
  for (const Case& c : std::vector<Case>{
           {"  DJI_0042.JPG\t", "dji_0042.jpg"},
           {"\u3000ÄRGER\u00a0", "ärger"},
           {"İ", "i\u0307"},  // full mapping: one character gives two
           {"STRASSE", "strasse"},
           {"", ""},
           {"A\xff", "a\uFFFD"},
       }) {
    EXPECT_EQ(NormalizedName(c.text), c.normalized) << c.text;
  }
  EXPECT_EQ(LowerCaseFull(" A "), " a ");
}

}  // namespace
}  // namespace corvane::common
