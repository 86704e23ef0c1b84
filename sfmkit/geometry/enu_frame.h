// The local East-North-Up frame in which the georeferenced products of one
// reconstruction are expressed, anchored at a geodetic origin on WGS84, and
// its file "enu_origin.txt".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/gps.h"  // EcefToEnuRotation

namespace sfmkit {

class EnuOrigin {
 public:
  // Origin at latitude, longitude (degrees) and ellipsoidal height (metres)
  // on WGS84, with its ECEF position and ECEF-to-ENU rotation.
  EnuOrigin(double latitude, double longitude, double altitude);

  double latitude() const { return latitude_; }
  double longitude() const { return longitude_; }
  double altitude() const { return altitude_; }
  const Eigen::Vector3d& origin_lla() const { return origin_lla_; }
  const Eigen::Vector3d& origin_ecef() const { return origin_ecef_; }
  const Eigen::Matrix3d& enu_from_ecef() const { return enu_from_ecef_; }

  // enu_from_ecef * (x - origin_ecef).
  Eigen::Vector3d EcefToEnu(const Eigen::Vector3d& ecef) const;
  // enu_from_ecef^T * e + origin_ecef.
  Eigen::Vector3d ToEcefTransform(const Eigen::Vector3d& enu) const;
  // (latitude, longitude, altitude) triples on WGS84 to ENU, relative to the
  // origin itself.
  std::vector<Eigen::Vector3d> EllipsoidToEnu(const std::vector<Eigen::Vector3d>& lla) const;
  // Covariance, in the origin's ENU axes, of a position measured with the
  // given east/north/up standard deviations in the local axes at (latitude,
  // longitude).
  Eigen::Matrix3d LocalStdDevsToCovariance(double latitude, double longitude,
                                           const Eigen::Vector3d& std_devs) const;
  // "%.9f, %.9f, %.4f" of latitude, longitude, altitude.
  std::string ToString() const;

  // Writes the origin file (a directory gets "enu_origin.txt" inside it),
  // whole or not at all. An unopenable or failed write throws.
  void WriteEnuOrigin(const std::string& path) const;

 private:
  double latitude_;
  double longitude_;
  double altitude_;
  Eigen::Vector3d origin_lla_;
  Eigen::Vector3d origin_ecef_;
  Eigen::Matrix3d enu_from_ecef_;
};

// The origin at the geodetic position of the ECEF centroid of the positions;
// an empty list fails a check.
EnuOrigin EnuOriginFromPositions(const std::vector<Eigen::Vector3d>& lat_lon_alt);

// path/"enu_origin.txt" when path is an existing directory, else path.
std::string EnuOriginFilePath(const std::string& path);

// Reads the first non-comment line "WGS84 lat lon alt" of the origin file (or
// of "enu_origin.txt" in a directory). A missing file gives no origin
// silently; a malformed line, another ellipsoid or no data line gives no
// origin with an error-level log line. Never throws for file content.
std::optional<EnuOrigin> ReadEnuOrigin(const std::string& path);

}  // namespace sfmkit
