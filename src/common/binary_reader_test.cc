/*
 * Exercises the buffered reader on small scratch files, comparing values, texts and error messages
 * with what was written. The first test walks one file from front to back, so each expectation
 * depends on the reads before it having consumed exactly their bytes. The second covers files that
 * end too early and paths that cannot be opened or read.
 */
#include "src/common/binary_reader.h"

#include <gtest/gtest.h>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

// Values that straddle the end of the buffer are put together from both
// sides of the refill.
TEST(BinaryReaderTest, ReadsAcrossBufferRefills) {
  testutil::ScratchDir dir("binary_reader");
  const auto path = dir.path() / "data.bin";
  const std::string name(10000, 'n');  // longer than the buffer
  testutil::ModelBytes bytes;
  bytes.u64(7).f64(-2.5);
  // The two numbers before take 16 bytes and the filler 8172, so the next u64 starts at 8188: four
  // of its bytes lie before the 8192 boundary and four behind it.
  testutil::WriteFile(path, bytes.str() + std::string(BinaryReader::kBufferSize - 20, 'x') +
                                testutil::ModelBytes().u64(0x0102030405060708).i32(-9).str() +
                                name + '\0' + "tail" + '\0' + std::string(3 * 8192 + 5, 'y') + "z");
  auto reader = BinaryReader::Open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_u64_le(), 7u);
  EXPECT_EQ(reader->read_f64_le(), -2.5);
  ASSERT_TRUE(reader->skip(BinaryReader::kBufferSize - 20));
  EXPECT_EQ(reader->read_u64_le(), 0x0102030405060708u);  // bytes 8172 to 8179
  EXPECT_EQ(reader->read_i32_le(), -9);
  EXPECT_EQ(reader->read_until_zero(), name);
  EXPECT_EQ(reader->read_until_zero(), "tail");
  ASSERT_TRUE(reader->skip(3 * 8192 + 5));
  EXPECT_EQ(reader->at_end(), false);
  EXPECT_EQ(reader->read_u8(), 'z');
  EXPECT_EQ(reader->at_end(), true);
  // Text at the end of the file is empty without an error, whereas the number and the skip below
  // fail there.
  EXPECT_EQ(reader->read_until_zero(), "");
  EXPECT_EQ(reader->read_u32_le().error().kind, FileIoError::Kind::kUnexpectedEof);
  EXPECT_EQ(reader->skip(1).error().kind, FileIoError::Kind::kUnexpectedEof);
}

TEST(BinaryReaderTest, ShortReadsAndSystemErrors) {
  testutil::ScratchDir dir("binary_reader_errors");
  testutil::WriteFile(dir.path() / "short.bin", "abc");
  auto reader = BinaryReader::Open(dir.path() / "short.bin");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->file_size(), 3u);
  EXPECT_EQ(reader->read_u64_le().error().message, "unexpected end of file");
  // The cut value is consumed with the end of the file.
  EXPECT_EQ(reader->at_end(), true);

  EXPECT_EQ(BinaryReader::Open(dir.path() / "missing.bin").error().message,
            "No such file or directory (os error 2)");
  // Linux lets a folder be opened read-only; the refusal comes with the first read.
  auto folder = BinaryReader::Open(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->read_u8().error().message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace corvane::common
