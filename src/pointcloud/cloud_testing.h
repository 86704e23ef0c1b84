// Point clouds for the tests: binary PLY files written from points held in
// memory, and node blobs decoded whole. Linked by tests only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "src/common/testing.h"

namespace corvane::pointcloud::testing {

struct TestPoint {
  float x = 0, y = 0, z = 0;
  std::uint8_t r = 0, g = 0, b = 0;
};

// A binary little-endian cloud of float x, y, z and, with `colour`, uchar
// red, green, blue.
inline void WriteBinaryCloud(const std::filesystem::path& path, std::span<const TestPoint> points,
                             bool colour = true) {
  // The header must describe the body exactly: vertex count, then the properties in the order in
  // which the loop below lays out their bytes.
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                       std::to_string(points.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\n";
  if (colour) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  header += "end_header\n";
  // Three 4-byte floats make 12 bytes; three colour bytes make 15. Records are packed without
  // padding.
  const std::size_t stride = colour ? 15 : 12;
  std::string body(points.size() * stride, '\0');
  char* out = body.data();
  // Copies field by field because TestPoint itself may carry padding after its colour bytes. The
  // floats go out in the host's byte order, so the declared format needs a little-endian host.
  for (const TestPoint& p : points) {
    std::memcpy(out, &p.x, 4);
    std::memcpy(out + 4, &p.y, 4);
    std::memcpy(out + 8, &p.z, 4);
    if (colour) {
      out[12] = static_cast<char>(p.r);
      out[13] = static_cast<char>(p.g);
      out[14] = static_cast<char>(p.b);
    }
    out += stride;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  file.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// Repeatable pseudo-random numbers in [0, 1).
class Lcg {
 public:
  // Equal seeds give equal sequences, so a test cloud is the same on each run.
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  float Next() {
    // The multiplication wraps modulo 2^64, which is defined for unsigned values.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The shift leaves the top 24 bits, which a float holds exactly. The largest result is
    // 16777215 / 16777216, still below 1.
    return static_cast<float>(state_ >> 40) / static_cast<float>(1 << 24);
  }

 private:
  std::uint64_t state_;
};

// Everything a node blob holds.
struct DecodedBlob {
  std::vector<std::array<std::uint16_t, 3>> positions;
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::vector<std::uint32_t> indices;
};

// Returns an empty result when the file is too short for its header or for the points it promises.
// Magic and version are not looked at.
inline DecodedBlob DecodeBlob(const std::filesystem::path& path) {
  const std::string bytes = testutil::ReadFile(path);
  DecodedBlob blob;
  if (bytes.size() < 16) return blob;
  auto u32 = [&bytes](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const std::size_t n = u32(8);
  // Both sections start at a multiple of 4. For n = 1 the positions end at 22, colours start at 24
  // and end at 27, and indices start at 28.
  const std::size_t colours = (16 + 6 * n + 3) / 4 * 4;
  const std::size_t indices = (colours + 3 * n + 3) / 4 * 4;
  if (bytes.size() < indices + 4 * n) return blob;
  for (std::size_t i = 0; i < n; ++i) {
    std::array<std::uint16_t, 3> q;
    std::memcpy(q.data(), bytes.data() + 16 + 6 * i, 6);
    blob.positions.push_back(q);
    blob.colours.push_back({static_cast<std::uint8_t>(bytes[colours + 3 * i]),
                            static_cast<std::uint8_t>(bytes[colours + 3 * i + 1]),
                            static_cast<std::uint8_t>(bytes[colours + 3 * i + 2])});
    blob.indices.push_back(u32(indices + 4 * i));
  }
  return blob;
}

}  // namespace corvane::pointcloud::testing
