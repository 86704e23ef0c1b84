/*
 * Checks read_class_file by writing small hand-built files into a scratch folder and comparing the
 * whole result, either the header or the exact error text. ClassFile assembles the bytes from
 * separate fields, so a case can break one field and leave the others valid. The texts are
 * compared word for word, so rewording an error means changing it here too.
 */
#include "src/pointcloud/class_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/common/testing.h"

namespace corvane::pointcloud {
namespace {

// Lowest byte first, so Bytes(10, 4) gives 0A 00 00 00. `count` must not exceed 8, the width of
// the value.
std::string Bytes(std::uint64_t value, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

// A header; `body` bytes follow it.
std::string ClassFile(std::string magic, std::uint32_t version, std::uint64_t count,
                      std::uint32_t class_version, std::size_t body) {
  // With a four-letter magic the header comes to 4 + 4 + 8 + 4 + 4 = 24 bytes, so the file is 24 +
  // `body` bytes long.
  return magic + Bytes(version, 4) + Bytes(count, 8) + Bytes(class_version, 4) + Bytes(0, 4) +
         std::string(body, '\x02');
}

TEST(ClassFileTest, ChecksTheHeaderAgainstTheSize) {
  const testutil::ScratchDir dir;
  const std::string path = dir.Path("cloud.ply.class").string();
  // The cases give only the text after the path, because each message here starts with it.
  auto fails = [&](const std::string& message) { return std::unexpected(path + message); };
  const struct {
    std::string bytes;
    std::expected<ClassFileHeader, std::string> result;
  } cases[] = {
      {ClassFile("PCLS", 1, 0, 0, 0).substr(0, 23),
       fails(" is too short to be a classification file")},
      {"", fails(" is too short to be a classification file")},
      {ClassFile("PCLS", 1, 0, 0, 0), ClassFileHeader{0, 0}},
      {ClassFile("PCLS", 1, 10, 7, 10), ClassFileHeader{10, 7}},
      {ClassFile("PCLS", 1, 10, 1, 9),
       fails(" is 33 bytes; its header promises 10 points, i.e. 34 bytes")},
      {ClassFile("PCLS", 1, 10, 1, 11),
       fails(" is 35 bytes; its header promises 10 points, i.e. 34 bytes")},
      {ClassFile("PCLS", 1, ~std::uint64_t{0}, 1, 0),
       fails(" is 24 bytes; its header promises 18446744073709551615 points, i.e. "
             "18446744073709551615 bytes")},
      {ClassFile("PCLS", 2, 0, 0, 0), fails(" is classification format version 2, expected 1")},
      {ClassFile("PCLX", 1, 0, 0, 0), fails(" is not a classification file")},
      {ClassFile("pcls", 1, 0, 0, 0), fails(" is not a classification file")},
  };
  // Each case overwrites the same path, so the expected messages can be built before any file
  // exists.
  for (const auto& c : cases) {
    testutil::WriteFile(path, c.bytes);
    EXPECT_EQ(read_class_file(path), c.result) << c.bytes.size() << " bytes";
    EXPECT_EQ(testutil::ReadFile(path), c.bytes);  // never changed
  }
}

TEST(ClassFileTest, FileThatCannotBeOpened) {
  const testutil::ScratchDir dir;
  const std::string missing = dir.Path("missing.class").string();
  // The tail of the message is the system's own text for a missing file.
  EXPECT_EQ(read_class_file(missing),
            std::unexpected("Failed to open " + missing + ": No such file or directory"));
  // A folder opens but cannot be read.
  EXPECT_EQ(read_class_file(dir.path()),
            std::unexpected(dir.path().string() + " is too short to be a classification file"));
}

}  // namespace
}  // namespace corvane::pointcloud
