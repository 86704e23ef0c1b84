// A reconstructed chunk for the georeference tests, written from the
// mapper's synthetic ring scene (no images, no feature extraction): the
// feature database of the scene in DIR/recon/database.db, its sparse model
// moved by a known similarity into DIR/recon/sparse (so the model has its
// own origin, orientation and scale, as a reconstruction from images has),
// and a chunk record of a finished sparse reconstruction whose images carry
// EXIF-like GPS positions: the true WGS84 centres plus noise, except for the
// images chosen to have none. One model image can be left out of the
// record's image list. The record can carry ground control points: scene
// points far apart, surveyed in WGS84, marked in every image that sees them
// with Gaussian pixel noise. Linked by tests only.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::testing {

struct GeoreferenceFixtureOptions {
  int views = 20;
  int points = 400;
  // Indices (in frame order) of images without a GPS position.
  std::vector<int> without_gps = {4, 13};
  // Index of the model image missing from the chunk's image list; -1: none.
  int unlisted = 17;
  // Root-mean-square length of the error added to each GPS position, metres.
  double gps_noise_m = 0.5;
  common::DeviceType device_type = common::DeviceType::kRgbDrone;
  // Ground control points: this many Orientation GCPs ("O1", ...), then
  // this many Control GCPs ("C1", ...), each seen by at least 3 images.
  int orientation_gcps = 0;
  int control_gcps = 0;
  // Root-mean-square error of each observation's x and y, pixels.
  double gcp_pixel_noise = 0.3;
};

struct GeoreferenceFixture {
  common::ProjectChunk chunk;
  // Every model image in frame order: its name and true WGS84 centre
  // (latitude, longitude, ellipsoidal height).
  std::vector<std::pair<std::string, std::array<double, 3>>> true_positions;
  // The true ground sampling of the one camera: the median over all
  // observations of the model of the point's depth over the focal length,
  // metres per pixel.
  double true_gsd = 0;
  // The surveyed WGS84 position of each GCP, in list order.
  std::vector<std::array<double, 3>> true_gcp_positions;
};

// Writes the fixture into `folder` (created when missing). Throws
// std::runtime_error when a file cannot be written.
GeoreferenceFixture write_georeference_fixture(const std::filesystem::path& folder,
                                               const GeoreferenceFixtureOptions& options);

// The distance in metres between two WGS84 positions (latitude, longitude,
// ellipsoidal height), measured in Earth-centred coordinates.
double wgs84_distance(const std::array<double, 3>& a, const std::array<double, 3>& b);

}  // namespace corvane::testing
