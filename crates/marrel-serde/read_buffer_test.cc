/*
 * Drives FillBuffer with a scripted in-memory reader that hands out a known byte pattern in
 * limited chunks. The tests pin when an empty stream counts as an error, how far one call reads,
 * and what stays in the buffer after a failed read.
 */
#include "crates/marrel-serde/read_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace marrel::serde {
namespace {

// Serves `total` bytes in reads of at most `chunk`, then optionally fails.
struct Source : ByteReader {
  size_t total, chunk, served = 0;
  bool fail_at_end = false;
  int reads = 0;
  Source(size_t total, size_t chunk) : total(total), chunk(chunk) {}
  IoResult<size_t> Read(std::span<uint8_t> into) override {
    ++reads;
    // The error comes only on a read made after the last byte was served, so the caller has
    // received all `total` bytes by then.
    if (served == total && fail_at_end) return std::unexpected(IoError::FromErrno(EIO));
    const size_t n = std::min({into.size(), chunk, total - served});
    // Byte i of the stream is i modulo 256 however the reads are split, so a test can check a
    // position without a copy of the data.
    for (size_t i = 0; i < n; ++i) into[i] = static_cast<uint8_t>((served + i) & 0xff);
    served += n;
    return n;
  }
};

TEST(FillBufferTest, EmptyStreams) {
  Source empty(0, 1);
  ReadBuffer buffer;
  auto r = FillBuffer(empty, buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(r.error().message(), "Unexpected EOF");

  Source ten(10, 100);
  ASSERT_TRUE(FillBuffer(ten, buffer).has_value());
  EXPECT_EQ(buffer.size(), 10u);
  // The same kind of source failed above; it succeeds here because the buffer already holds ten
  // bytes.
  Source none(0, 1);
  ASSERT_TRUE(FillBuffer(none, buffer).has_value());
  EXPECT_EQ(buffer.size(), 10u);
}

TEST(FillBufferTest, ReadsUntilTheCapacityIsUsed) {
  Source big(20 * 1024 * 1024, 1 << 20);
  ReadBuffer buffer;
  ASSERT_TRUE(FillBuffer(big, buffer).has_value());
  EXPECT_GE(buffer.capacity(), kMinFreeBytes);
  // One call stops at a full buffer, not at the end of the stream.
  EXPECT_EQ(buffer.size(), buffer.capacity());
  // Later calls grow the buffer again and finish the stream.
  while (big.served < big.total) ASSERT_TRUE(FillBuffer(big, buffer).has_value());
  EXPECT_EQ(buffer.size(), big.total);
  const size_t held = buffer.size();
  ASSERT_TRUE(FillBuffer(big, buffer).has_value());
  EXPECT_EQ(buffer.size(), held);
  // 4099 is 3 modulo 256, so successive samples expect different byte values and a shifted chunk
  // would show.
  for (size_t i = 0; i < held; i += 4099) ASSERT_EQ(buffer.bytes()[i], i & 0xff);
}

TEST(FillBufferTest, AReadErrorKeepsTheBytesBeforeIt) {
  Source failing(100, 30);
  failing.fail_at_end = true;
  ReadBuffer buffer;
  auto r = FillBuffer(failing, buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Input/output error");
  EXPECT_EQ(buffer.size(), 100u);
}

}  // namespace
}  // namespace marrel::serde
