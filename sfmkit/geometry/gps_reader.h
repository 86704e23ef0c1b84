// The GPS reference file: one image per line,
//   name lat lon alt std_e std_n std_u
// with the WGS84 position of the image and its accuracy in metres along the
// local east, north and up axes. Lines are trimmed; empty lines and lines
// starting with "#" are skipped; fields after the seventh are ignored.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/enu_frame.h"

namespace sfmkit {

// Appends, in file order, the names, (lat, lon, alt) positions and, when
// std_devs is given, the (std_e, std_n, std_u) of every line whose seven
// fields parse; other lines are skipped with a warning. Returns whether
// lat_lon_alts is non-empty afterwards. An unopenable file fails a check, and
// so does a line whose position cannot be right (SurveyedPositionError); its
// message names the file and line.
bool ReadGpsReferenceLatLonAlts(const std::string& path, std::vector<std::string>* names,
                                std::vector<Eigen::Vector3d>* lat_lon_alts,
                                std::vector<Eigen::Vector3d>* std_devs = nullptr);

// Appends the names; replaces enu_positions by the positions in the origin's
// ENU frame and covariances by the position covariances in its axes.
void ReadGpsReferenceEnu(const std::string& path, const EnuOrigin& origin,
                         std::vector<std::string>* names,
                         std::vector<Eigen::Vector3d>* enu_positions,
                         std::vector<Eigen::Matrix3d>* covariances);

// The origin at the ECEF centroid of the file's positions; a file without any
// position fails a check.
EnuOrigin EnuOriginFromGpsReference(const std::string& path);

}  // namespace sfmkit
