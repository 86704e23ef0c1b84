// The "classify_ground" command: labels every point of a dense cloud as
// ground, low point or unclassified by its height above the terrain of the
// cloth ground filter, and writes the labels as a classification file.
//
// Classification file ("PCLS"), little-endian, packed, exactly 24 + n bytes:
//   offset  0  4 bytes  "PCLS"
//   offset  4  u32      format version, 1
//   offset  8  u64      point count n (the PLY's vertex count)
//   offset 16  i32      class version, as the caller passed it (>= 1)
//   offset 20  u32      reserved, 0
//   offset 24  n bytes  one class code per point, in the PLY's vertex order
// Codes are those of the ASPRS LAS classes: 2 ground, 7 low point,
// 1 unclassified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace sfmkit {

inline constexpr uint8_t kPointUnclassified = 1;
inline constexpr uint8_t kPointGround = 2;
inline constexpr uint8_t kPointLowPoint = 7;

// The code of a point lying `d` metres above the terrain (negative: below):
// ground when |d| < class_threshold, otherwise a low point when
// d < -low_point_threshold, otherwise unclassified. Both tests are strict.
uint8_t PointClassCode(double d, double class_threshold, double low_point_threshold);

// Bytes of the class array written at a time, so that progress advances
// during large writes.
inline constexpr uint64_t kPointClassWriteChunk = 16777216;

// Writes the classification file whole: into a temporary file beside
// `path`, put in place only once every byte is written, so a failure leaves
// whatever was at `path` before. `progress`, when set, receives the number of
// chunks of kPointClassWriteChunk bytes written so far. On failure logs
// "Failed to create output file: " or "Failed to write output file: " and
// the path at error level and returns false.
bool WritePointClassFile(const std::filesystem::path& path, int32_t class_version,
                         const std::vector<uint8_t>& classes,
                         const std::function<void(uint64_t)>& progress);

// The command handler: 0 on success, 1 on a refused input or a failed write.
int RunClassifyGround(int argc, char** argv);

}  // namespace sfmkit
