/*
 * Checks lossy conversion on valid, broken and already replaced text, and that decoding advances
 * by the length of the sequence.
 */
#include "crates/marrel-error/text.h"

#include <gtest/gtest.h>

namespace marrel {
namespace {

TEST(TextTest, InvalidSequencesAreReplaced) {
  EXPECT_EQ(LossyUtf8("plain"), "plain");
  EXPECT_EQ(LossyUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(LossyUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(LossyUtf8("\xc3"), "\xef\xbf\xbd");              // cut off
  // C0 fails as overlong and advances one byte; AF then fails as a lone continuation byte, which
  // gives two replacements.
  EXPECT_EQ(LossyUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(LossyUtf8("\xef\xbf\xbd"), "\xef\xbf\xbd");
  EXPECT_EQ(PathText(std::filesystem::path("/data/g\xfe")), "/data/g\xef\xbf\xbd");
  size_t at = 0;
  EXPECT_EQ(DecodeUtf8("\xe2\x80\x83", at), U'\u2003');
  EXPECT_EQ(at, 3u);
}

}  // namespace
}  // namespace marrel
