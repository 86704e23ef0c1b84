// Test support: small splat PLY files in the trainer's layout, a decoder of
// SOG folders (OpenCV for the planes, nlohmann for "meta.json"), and the
// inputs of a streamed SOG.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/util/velmora_ply.h"

namespace sfmkit::splat_test {

// Random splats with `num_rest` rest coefficients per splat.
inline SplatPlyData RandomSplats(uint64_t n, uint64_t num_rest, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.f, 1.f);
  SplatPlyData s;
  s.count = n;
  s.num_sh_rest = num_rest;
  for (uint64_t i = 0; i < n; ++i) {
    for (int a = 0; a < 3; ++a) s.positions.push_back(unit(rng) * 20.f);
    for (int a = 0; a < 3; ++a) s.scales.push_back(unit(rng) * 3.f - 2.f);
    for (int a = 0; a < 4; ++a) s.rotations.push_back(unit(rng));
    s.opacities.push_back(unit(rng) * 4.f);
    for (int a = 0; a < 3; ++a) s.sh_dc.push_back(unit(rng));
    for (uint64_t a = 0; a < num_rest; ++a) s.sh_rest.push_back(unit(rng) * 0.3f);
  }
  return s;
}

// Writes the splats as a binary little-endian splat PLY.
inline void WriteSplatPly(const std::filesystem::path& path, const SplatPlyData& s) {
  std::ofstream file(path, std::ios::binary);
  file << "ply\nformat binary_little_endian 1.0\nelement vertex " << s.count << "\n";
  std::vector<std::string> names = {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2"};
  for (uint64_t i = 0; i < s.num_sh_rest; ++i) names.push_back("f_rest_" + std::to_string(i));
  for (const char* n : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2",
                        "rot_3"}) {
    names.push_back(n);
  }
  for (const auto& n : names) file << "property float " << n << "\n";
  file << "end_header\n";
  for (uint64_t i = 0; i < s.count; ++i) {
    std::vector<float> row(&s.positions[3 * i], &s.positions[3 * i] + 3);
    row.insert(row.end(), &s.sh_dc[3 * i], &s.sh_dc[3 * i] + 3);
    for (uint64_t k = 0; k < s.num_sh_rest; ++k) row.push_back(s.sh_rest[i * s.num_sh_rest + k]);
    row.push_back(s.opacities[i]);
    row.insert(row.end(), &s.scales[3 * i], &s.scales[3 * i] + 3);
    row.insert(row.end(), &s.rotations[4 * i], &s.rotations[4 * i] + 4);
    file.write(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
  }
}

// A splat PLY (no SH rest) whose header declares `n` splats over a sparse
// file: enough for header checks of very large splat counts.
inline void WriteSparseSplatPly(const std::filesystem::path& path, uint64_t n) {
  WriteSplatPly(path, RandomSplats(0, 0, 1));
  std::string text;
  {
    std::ifstream file(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::string from = "element vertex 0\n";
  text.replace(text.find(from), from.size(), "element vertex " + std::to_string(n) + "\n");
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
  }
  std::filesystem::resize_file(path, text.size() + n * 14 * sizeof(float));
}

// A "blocks.json" of three blocks: block 0, and a node split into 1 and 2.
inline constexpr char kThreeBlocksJson[] =
    "{\"version\": 1, \"tree\": {\"lo\": {\"block\": 0}, \"hi\": {\"lo\": {\"block\": 1}, "
    "\"hi\": {\"block\": 2}}}, \"blocks\": [{}, {}, {}]}";

// Writes a stream manifest with one "tiles" element per (level, block).
inline void WriteStreamManifest(
    const std::filesystem::path& path, const std::filesystem::path& blocks_json, int sh_degree,
    int lod_levels, const std::map<std::pair<int32_t, int32_t>, std::filesystem::path>& tiles) {
  nlohmann::ordered_json json;
  json["version"] = 1;
  json["blocks_json"] = blocks_json.string();
  json["sh_degree"] = sh_degree;
  json["lod_levels"] = lod_levels;
  json["tiles"] = nlohmann::ordered_json::array();
  for (const auto& [key, tile] : tiles) {
    json["tiles"].push_back(
        {{"block", key.second}, {"levels", {{std::to_string(key.first), tile.string()}}}});
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << json.dump(2);
}

// One decoded plane: RGBA bytes per pixel, row by row.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  const uint8_t* Pixel(uint64_t i) const { return &rgba[4 * i]; }
};

inline Plane ReadPlane(const std::filesystem::path& path) {
  const cv::Mat bgra = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  Plane plane;
  if (bgra.empty() || bgra.channels() != 4) return plane;
  plane.width = bgra.cols;
  plane.height = bgra.rows;
  plane.rgba.resize(static_cast<size_t>(bgra.cols) * bgra.rows * 4);
  for (int r = 0; r < bgra.rows; ++r) {
    for (int c = 0; c < bgra.cols; ++c) {
      const cv::Vec4b& p = bgra.at<cv::Vec4b>(r, c);
      uint8_t* out = &plane.rgba[4 * (static_cast<size_t>(r) * bgra.cols + c)];
      out[0] = p[2];
      out[1] = p[1];
      out[2] = p[0];
      out[3] = p[3];
    }
  }
  return plane;
}

inline nlohmann::ordered_json ReadMeta(const std::filesystem::path& dir) {
  std::ifstream file(dir / "meta.json");
  return nlohmann::ordered_json::parse(file);
}

}  // namespace sfmkit::splat_test
