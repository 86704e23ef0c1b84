// Test chunks rendered from a synthetic scene: textured views in
// DIR/images and DIR/chunk.json, a complete chunk record (one SIMPLE_RADIAL
// camera with the true focal, rung c1, every step "none"), with the GPS
// positions of the true camera centres on request. With `model` the chunk
// also holds the true sparse model in DIR/recon/sparse (one PINHOLE camera
// per view, points sampled from the views) and its record is that of a
// finished sparse reconstruction, ready for densification. DIR/true_cameras.txt
// lists per image its name and true centre (x y z), so a test can compare a
// model with the truth. Linked by tests and their helper program only.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::testing {

struct ChunkFixtureOptions {
  int views = 12;
  int width = 320;
  int height = 240;
  // "ring": an arc of views around the scene; "grid": nadir views above it.
  std::string layout = "ring";
  bool gps = false;
  bool images = true;
  bool model = false;
};

struct ChunkFixture {
  common::ProjectChunk chunk;
  std::vector<std::array<double, 3>> true_centres;  // per image, in list order
};

// Renders and writes the fixture into `folder` (created when missing).
// Throws std::runtime_error when a file cannot be written.
ChunkFixture write_chunk_fixture(const std::filesystem::path& folder,
                                 const ChunkFixtureOptions& options);

// The record of a test chunk in `folder` (images in folder/images, order
// unordered, format version 1) with one SIMPLE_RADIAL camera "camera_1" of
// the given size and parameters; no images are listed yet.
common::ProjectChunk new_fixture_chunk(const std::filesystem::path& folder, std::string name,
                                       std::string_view chunk_id, common::DeviceType device,
                                       std::uint32_t width, std::uint32_t height,
                                       std::vector<double> camera_params);

// Makes the record that of a finished sparse reconstruction in the chunk's
// "recon" folder (the intrinsics list is the caller's).
void set_finished_reconstruction(common::ProjectChunk& chunk);

// Writes the record as DIR/chunk.json.
void write_chunk_record(const common::ProjectChunk& chunk);

// The true centres of DIR/true_cameras.txt, keyed by image name.
std::vector<std::pair<std::string, std::array<double, 3>>> read_true_centres(
    const std::filesystem::path& folder);

// The largest distance between a model's camera centres and the true ones
// after the similarity that best maps the former onto the latter, as a share
// of the largest distance between two true centres.
double largest_centre_error(const std::vector<std::array<double, 3>>& model,
                            const std::vector<std::array<double, 3>>& truth);

// The median distance of `points` to the nearest surface of the fixture's
// scene, as a share of the scene's ground size.
double median_surface_distance(const std::vector<std::array<double, 3>>& points);

// The vertex positions of a PLY file.
std::vector<std::array<double, 3>> read_ply_positions(const std::filesystem::path& path);

}  // namespace corvane::testing
