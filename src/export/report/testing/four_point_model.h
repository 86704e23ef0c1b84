// The small model of the report tests: one SIMPLE_PINHOLE camera of
// 600 x 400 pixels, images "a.jpg" and "b.jpg" (the second one unit beside
// the first) and four points seen by both, each observation half a pixel off
// its projection and each point with error 0.1 times its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::testing {

// Writes cameras.bin, images.bin and points3D.bin into `folder`.
inline void WriteFourPointModel(const std::filesystem::path& folder) {
  testutil::TestCamera camera;
  camera.id = 1;
  camera.model_id = 0;  // SIMPLE_PINHOLE
  camera.width = 600;
  camera.height = 400;
  camera.params = {500, 300, 200};
  std::vector<testutil::TestImage> images(2);
  images[0].id = 1;
  images[0].name = "a.jpg";
  images[1].id = 2;
  images[1].name = "b.jpg";
  images[1].pose = {1, 0, 0, 0, -1, 0, 0};
  std::vector<testutil::TestPoint3D> points;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    testutil::TestPoint3D point;
    point.id = id;
    point.xyz = {0.5 * static_cast<double>(id), 0.25, 5.0};
    point.error = 0.1 * static_cast<double>(id);
    for (std::uint32_t image = 1; image <= 2; ++image) {
      const double x = 500 * (point.xyz[0] + (image == 2 ? -1.0 : 0.0)) / 5.0 + 300;
      const double y = 500 * point.xyz[1] / 5.0 + 200;
      images[image - 1].points.push_back({x + 0.5, y, id});
      point.track.push_back({image, static_cast<std::uint32_t>(id - 1)});
    }
    points.push_back(point);
  }
  std::filesystem::create_directories(folder);
  testutil::WriteFile(folder / "cameras.bin", testutil::CamerasFile({camera}));
  testutil::WriteFile(folder / "images.bin", testutil::ImagesFile(images));
  testutil::WriteFile(folder / "points3D.bin", testutil::PointsFile(points));
}

}  // namespace corvane::exports::report::testing
