// Imported coordinates (ground control points, image position priors) as
// WGS84 latitude, longitude and ellipsoidal height.
//
// By the mode of the source system:
// - "WGS84": the points are latitude, longitude, height already;
// - "SPECIFIC_EPSG": the points go through one gdaltransform run
//   ("-s_srs EPSG:<code> -t_srs +proj=longlat +datum=WGS84") of the GDAL
//   folder, one "x y z" line each in plain shortest decimals; the k-th
//   non-empty output line "lon lat [height]" is the k-th point, keeping the
//   input height when the tool prints none. A missing code and a compound
//   code (one with a vertical system of its own) are refused before
//   anything runs, also for an empty list. Standard input is written on a
//   thread of its own while both outputs are read, so no list is too long
//   for the pipes;
// - "LOCAL": east, north, up metres from latitude 0, longitude 0, height 0
//   on the ellipsoid, converted by closed-form maths; the height reference
//   is never applied.
// Then, for "WGS84" and "SPECIFIC_EPSG" with a geoid height reference, every
// height is lifted by the model's undulation at its position, sampled once
// for all points (`sample_on_lattice`).
//
// Synchronous; the children run in the calling thread's job, so a cancel
// ends them. Nothing is retried and no partial list is returned. Log target
// "corvane_lib::common::crs_reproject".
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/column_import.h"
#include "src/common/geo_errors.h"

namespace corvane::common {

inline constexpr std::string_view kCrsReprojectTarget = "corvane_lib::common::crs_reproject";

// Degrees and metres above the WGS84 ellipsoid.
struct GeodeticPoint {
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
  bool operator==(const GeodeticPoint&) const = default;
};

// A failure: one message of this module, or the geoid sampler's own
// failure, passed on unchanged.
struct CrsReprojectError {
  enum class Kind : std::uint8_t { kMessage, kGeoid };
  Kind kind = Kind::kMessage;
  std::string message;     // kMessage
  GeoidSampleError geoid;  // kGeoid

  // The message, or the geoid failure's text.
  std::string text() const;
};

// One imported point: its first, second and third coordinate as the row
// gives them.
using SourcePoint = std::array<double, 3>;

std::expected<std::vector<GeodeticPoint>, CrsReprojectError> reproject_points(
    const AppHandle& app, std::span<const SourcePoint> points, const ImportSourceCrs& crs);

// A local east-north-up offset from (0°, 0°, 0 m) as a geodetic point.
GeodeticPoint local_enu_to_geodetic(double east, double north, double up);

// gdaltransform's standard output read back against the points it was
// given, or the message of the first fault ("Missing lon in gdaltransform
// output line 2", "gdaltransform returned 1 points but 2 were expected").
std::expected<std::vector<GeodeticPoint>, std::string> read_gdaltransform_output(
    std::string_view output, std::span<const SourcePoint> points);

}  // namespace corvane::common
