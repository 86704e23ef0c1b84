// The header check of a point cloud's classification file.
//
// The classification of a point cloud lives in a file of its own beside the
// cloud: a 24-byte little-endian header and one class byte per point.
//   bytes  0-3   "PCLS"
//   bytes  4-7   u32 format version, 1
//   bytes  8-15  u64 point count n
//   bytes 16-19  u32 class version (raised by each new classification)
//   bytes 20-23  reserved, 0; not examined
// The file holds exactly 24 + n bytes.
//
// `read_class_file` reads the header and checks it against the file's
// size. It fails with exactly one of
//   "Failed to open <path>: <system error>"
//   "<path> is too short to be a classification file"
//   "<path> is not a classification file"
//   "<path> is classification format version <v>, expected 1"
//   "Failed to stat <path>: <system error>"
//   "<path> is <size> bytes; its header promises <n> points, i.e. <24 + n> bytes"
// It only reads, closes the file on every path and keeps no state; it is
// safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace corvane::pointcloud {

struct ClassFileHeader {
  std::uint64_t point_count = 0;
  std::uint32_t class_version = 0;

  bool operator==(const ClassFileHeader&) const = default;
};

inline constexpr std::uint64_t kClassFileHeaderBytes = 24;

std::expected<ClassFileHeader, std::string> read_class_file(const std::filesystem::path& path);

}  // namespace corvane::pointcloud
