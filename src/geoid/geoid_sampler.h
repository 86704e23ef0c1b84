// Geoid undulations of a model at many positions, read by gdallocationinfo.
//
// Contract:
// - `sample_undulations` opens a model: it resolves the raster and the
//   tool and checks that both exist; it runs nothing. A sampler owns its
//   texts and serves any number of runs; runs share nothing, so runs on
//   several threads may overlap.
// - `run_gdallocationinfo` runs the tool once per call, whatever the number
//   of positions: the positions go in through "points.txt" (longitude then
//   latitude, plain shortest decimals), the values come back through
//   "undulations.txt", both in a scratch folder "corvane-geoid-XXXXXX" made
//   by mkdtemp (mode 0700) in the temporary folder and removed on the way
//   out, also after a failure or a cancel. The result holds one undulation
//   in metres per position, in order, or a failure for the model; no
//   partial list is ever returned. Values are judged alone (the exit status
//   is not): an empty line is 68GS, a value that is not a number or lies
//   beyond ±150 m is 69GS.
// - `sample_on_lattice` gives the same answers for large batches more
//   cheaply: when a lattice of 1 m spacing over the positions' bounding box
//   has fewer nodes than there are positions, the nodes are sampled instead
//   and the positions interpolated bilinearly; otherwise it samples
//   directly. The tool never reads more positions than were asked for.
// - A run belongs to the calling thread's current job: a cancel refuses the
//   start or ends the tool, and the run fails with 67GS.
// Log target "corvane_lib::geoid::geoid_sampler".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/geo_errors.h"
#include "src/common/project_chunk.h"
#include "src/gdal_tools/gdal_tools.h"

namespace corvane::geoid {

inline constexpr std::string_view kGeoidSamplerTarget = "corvane_lib::geoid::geoid_sampler";

using GeoidSampleError = common::GeoidSampleError;

// A WGS84 position in degrees, latitude first.
struct GeoPosition {
  double latitude = 0.0;
  double longitude = 0.0;
};

// One opened model.
struct GeoidSampler {
  common::GeoidModel model;
  std::filesystem::path raster;
  gdal_tools::GdalTools tools;     // the GDAL folder (or PATH)
  std::filesystem::path program;   // the gdallocationinfo that runs
};

// Opens `model`. Failures, checked in this order: its raster does not
// resolve (67GS with the reason), the raster is not there (66GS), the GDAL
// folder does not resolve (67GS), there is no gdallocationinfo (67GS,
// "gdallocationinfo not found at <where>").
std::expected<GeoidSampler, GeoidSampleError> sample_undulations(const common::AppHandle& app,
                                                                 const common::GeoidModel& model);

// One tool run for all `positions` (none: nothing is started).
std::expected<std::vector<double>, GeoidSampleError> run_gdallocationinfo(
    const GeoidSampler& sampler, std::span<const GeoPosition> positions);

// The lattice of 1 m spacing over the bounding box of some positions: node
// (r, c) lies at (lat_min + r × step_lat, lon_min + c × step_lon) and has
// index r × columns + c.
struct GeoidLattice {
  double lat_min = 0.0, lon_min = 0.0;
  double step_lat = 0.0, step_lon = 0.0;  // degrees per metre
  std::uint64_t rows = 2, columns = 2;    // each at least 2
};
// The lattice over the finite coordinates of `positions` (not empty).
GeoidLattice plan_lattice(std::span<const GeoPosition> positions);
// The value at `position` interpolated from the node values `nodes`.
double interpolate(const GeoidLattice& lattice, std::span<const double> nodes,
                   GeoPosition position);

// Direct or through the lattice, as the file comment says. Positions with
// a coordinate that is not finite are always sampled directly, so they fail
// as uncovered instead of giving a value.
std::expected<std::vector<double>, GeoidSampleError> sample_on_lattice(
    const GeoidSampler& sampler, std::span<const GeoPosition> positions);

// The 67GS failures of a run's file and process steps, each with the
// system's error text.
namespace sampler_error {
GeoidSampleError points_read_back(const GeoidSampler& sampler, std::string_view error);
GeoidSampleError output_file(const GeoidSampler& sampler, std::string_view error);
GeoidSampleError execute(const GeoidSampler& sampler, std::string_view error);
GeoidSampleError read_output(const GeoidSampler& sampler, std::string_view error);
}  // namespace sampler_error

}  // namespace corvane::geoid
