// Ground-control-point files.
//
// A GCP file holds one observation per row, either "pick-only"
//   id image_name x y
// or "pick+world"
//   id image_name x y lat lon alt std_e std_n std_u
// and all data rows of one file have the same shape. The basic GCP list holds
// surveyed positions only:
//   id lat lon alt std_e std_n std_u
// Blank lines and lines starting with "#" are skipped. Positions are WGS84
// degrees and ellipsoidal metres; they are converted into the ENU frame of an
// origin as they are read. A position that cannot be right (a latitude
// beyond +-90, a longitude beyond +-180, a negative or NaN standard
// deviation) is a file problem naming its line. The readers report every file
// problem by an error-level log line and a false result; they do not throw
// for file content.
#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/enu_frame.h"

namespace sfmkit {

struct GcpObservation {
  std::string image_name;
  Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
  // The line of the file that holds it (1-based; 0 when not read from a file).
  size_t line_number = 0;
};

struct Gcp {
  std::string id;
  // Every row of this GCP, in file order.
  std::vector<GcpObservation> observations;
  // The following are valid when has_world is set.
  bool has_world = false;
  Eigen::Vector3d enu = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d lla = Eigen::Vector3d::Zero();
};

struct BasicGcp {
  std::string id;
  Eigen::Vector3d enu = Eigen::Vector3d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d lla = Eigen::Vector3d::Zero();
};

// Whitespace-separated fields; none for an empty or comment line.
std::vector<std::string> TokenizeGcpLine(const std::string& line);

// Reads a GCP file of either shape. GCPs with fewer than 3 observations are
// dropped with a warning; the others are returned in order of first
// appearance. In the 10-column shape the world columns of each GCP's first
// row are used. On false the list is empty and the flag unchanged.
bool ReadGcpFile(const std::string& path, const EnuOrigin& origin, std::vector<Gcp>* gcps,
                 bool* has_world_coords);

// Reads a basic GCP list (7 columns). Rows read before a failing row stay in
// the list.
bool ReadBasicGcpFile(const std::string& path, const EnuOrigin& origin,
                      std::vector<BasicGcp>* gcps);

// The (lat, lon, alt) of the first row of each GCP of a 10-column GCP file;
// true when at least one was read. On false, `reported` (when given) tells
// whether the reader already logged the reason (the file could not be read,
// or a line holds an unreadable or impossible value) or the file simply has
// no world columns.
bool ReadGcpLatLonAlts(const std::string& path, std::vector<Eigen::Vector3d>* lat_lon_alts,
                       bool* reported = nullptr);

// Sets the origin to the ECEF centroid of the GCP positions of a 10-column
// GCP file; false (origin unchanged) when no position could be read, with
// `reported` as above.
bool EnuOriginFromGcpFile(const std::string& path, EnuOrigin* frame, bool* reported = nullptr);

}  // namespace sfmkit
