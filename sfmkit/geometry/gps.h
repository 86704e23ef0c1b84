// Conversions between geodetic coordinates on a reference ellipsoid
// (latitude, longitude in degrees, ellipsoidal height in metres), Earth-centred
// Earth-fixed Cartesian coordinates (ECEF), local East-North-Up coordinates
// (ENU) and Universal Transverse Mercator coordinates (UTM).
//
// Every conversion takes a list of 3-vectors and returns a list of the same
// length and order. A GPSTransform is immutable and may be shared by threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

// Constants of the fourth-order Krüger series of the transverse Mercator
// projection for one ellipsoid.
struct EllipsoidSeriesConstants {
  // Powers n^0 .. n^4 of the third flattening n.
  double n0 = 0, n1 = 0, n2 = 0, n3 = 0, n4 = 0;
  // Geodetic to projected.
  double alpha1 = 0, alpha2 = 0, alpha3 = 0, alpha4 = 0;
  // Projected to conformal.
  double beta1 = 0, beta2 = 0, beta3 = 0, beta4 = 0;
  // Conformal to geodetic latitude.
  double delta1 = 0, delta2 = 0, delta3 = 0, delta4 = 0;
  // Rectifying radius, in the unit of the semi-major axis given.
  double A = 0;
};

class GPSTransform {
 public:
  enum Ellipsoid : int { GRS80 = 0, WGS84 = 1 };

  // Throws std::invalid_argument "Ellipsoid not defined" for unknown ids.
  explicit GPSTransform(int ellipsoid);

  double a() const { return a_; }
  double b() const { return b_; }
  double f() const { return f_; }
  double e2() const { return e2_; }

  // Series constants for semi-major axis a (any length unit) and flattening f.
  static EllipsoidSeriesConstants EllipsoidConstants(double a, double f);

  std::vector<Eigen::Vector3d> EllipsoidToECEF(const std::vector<Eigen::Vector3d>& lla) const;

  // Iterates latitude and height until both change by less than 1e-12 (at
  // most 100 passes). Points on the polar axis get latitude +-90 (0 at the
  // centre), longitude 0 and their height above the pole.
  std::vector<Eigen::Vector3d> ECEFToEllipsoid(const std::vector<Eigen::Vector3d>& xyz) const;

  // R(lat0, lon0) * (p_i - p_0): offsets from the FIRST point of the list,
  // rotated into the east-north-up axes at (lat0, lon0).
  std::vector<Eigen::Vector3d> ECEFToENU(const std::vector<Eigen::Vector3d>& xyz, double lat0,
                                         double lon0) const;

  // R^T * e_i + ECEF(lat0, lon0, alt0).
  std::vector<Eigen::Vector3d> ENUToECEF(const std::vector<Eigen::Vector3d>& enu, double lat0,
                                         double lon0, double alt0) const;

  std::vector<Eigen::Vector3d> ENUToEllipsoid(const std::vector<Eigen::Vector3d>& enu,
                                              double lat0, double lon0, double alt0) const;

  // (easting, northing, height) in one zone for all points: the zone most
  // points fall in (ties: the lowest; an empty list: 1). Without a hemisphere
  // flag the hemisphere holding at least half of the points is used (north
  // on an exact half). Latitudes outside [-90, 90] or longitudes outside
  // [-180, 180] fail a check.
  std::pair<std::vector<Eigen::Vector3d>, int> EllipsoidToUTM(
      const std::vector<Eigen::Vector3d>& lla,
      std::optional<bool> is_north = std::nullopt) const;

  // Inverse of EllipsoidToUTM for the given zone (checked to be 1..60) and
  // hemisphere.
  std::vector<Eigen::Vector3d> UTMToEllipsoid(const std::vector<Eigen::Vector3d>& utm, int zone,
                                              bool is_north) const;

 private:
  double a_;
  double b_;
  double f_;
  double e2_;
};

// Rotation from ECEF directions to the east, north and up axes at the given
// latitude and longitude (degrees); its rows are east, north, up.
Eigen::Matrix3d EcefToEnuRotation(double latitude, double longitude);

// Why a surveyed WGS84 position (latitude and longitude in degrees, altitude
// in metres) with its standard deviations along east, north and up cannot be
// right: a latitude outside [-90, 90], a longitude outside [-180, 180], an
// altitude that is not finite, or a standard deviation that is negative or
// NaN. Empty when it can.
std::string SurveyedPositionError(const Eigen::Vector3d& lat_lon_alt,
                                  const Eigen::Vector3d& std_devs);

}  // namespace sfmkit
