/*
 * Converts positions between geodetic, ECEF, ENU and UTM coordinates and screens surveyed
 * positions for impossible values. The constructor fixes the ellipsoid, and the conversions read
 * its radii and flattening without changing them. ECEF is the hub for local coordinates: ENU
 * points are rotated and shifted into ECEF first, then turned into latitude, longitude and height
 * by iteration. UTM bypasses ECEF and uses a truncated series whose coefficients are derived again
 * on each call. Angles are degrees at the interfaces and radians inside.
 */
#include "sfmkit/geometry/gps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

// UTM scale factor on the central meridian.
constexpr double kUtmK0 = 0.9996;

}  // namespace

Eigen::Matrix3d EcefToEnuRotation(const double latitude, const double longitude) {
  const double lat = latitude * kDegToRad;
  const double lon = longitude * kDegToRad;
  const double sin_lat = std::sin(lat), cos_lat = std::cos(lat);
  const double sin_lon = std::sin(lon), cos_lon = std::cos(lon);
  Eigen::Matrix3d R;
  // At latitude 0, longitude 0 the rows become (0, 1, 0), (0, 0, 1) and (1, 0, 0): east is +Y,
  // north is +Z and up is +X. The rows are orthonormal, so the transpose is the inverse.
  R << -sin_lon, cos_lon, 0,                               //
      -sin_lat * cos_lon, -sin_lat * sin_lon, cos_lat,     //
      cos_lat * cos_lon, cos_lat * sin_lon, sin_lat;
  return R;
}

GPSTransform::GPSTransform(const int ellipsoid) {
  switch (ellipsoid) {
    case GRS80:
      a_ = 6378137;
      b_ = 6356752.314140348;
      f_ = 0.0033528106811836376;
      break;
    case WGS84:
      a_ = 6378137;
      b_ = 6356752.314245179;
      f_ = 0.0033528106647474805;
      break;
    default:
      a_ = b_ = f_ = std::numeric_limits<double>::quiet_NaN();
      throw std::invalid_argument("Ellipsoid not defined");
  }
  // First eccentricity squared, equal to (a² - b²) / a²; about 0.00669438 for WGS84.
  e2_ = (2 - f_) * f_;
}

EllipsoidSeriesConstants GPSTransform::EllipsoidConstants(const double a, const double f) {
  EllipsoidSeriesConstants c;
  // The same as (a - b) / (a + b), about 0.00168 for WGS84. It is so small that the series below
  // can stop at its fourth power.
  const double n = f / (2 - f);
  c.n0 = 1;
  c.n1 = n;
  c.n2 = n * n;
  c.n3 = c.n2 * n;
  c.n4 = c.n3 * n;
  const double n2 = c.n2, n3 = c.n3, n4 = c.n4;
  c.alpha1 = n / 2 - 2 * n2 / 3 + 5 * n3 / 16 + 41 * n4 / 180;
  c.alpha2 = 13 * n2 / 48 - 3 * n3 / 5 + 557 * n4 / 1440;
  c.alpha3 = 61 * n3 / 240 - 103 * n4 / 140;
  c.alpha4 = 49561 * n4 / 161280;
  c.beta1 = n / 2 - 2 * n2 / 3 + 37 * n3 / 96 - n4 / 360;
  c.beta2 = n2 / 48 + n3 / 15 - 437 * n4 / 1440;
  c.beta3 = 17 * n3 / 480 - 37 * n4 / 840;
  c.beta4 = 4397 * n4 / 161280;
  c.delta1 = 2 * n - 2 * n2 / 3 - 2 * n3 + 116 * n4 / 45;
  c.delta2 = 7 * n2 / 3 - 8 * n3 / 5 - 227 * n4 / 45;
  c.delta3 = 56 * n3 / 15 - 136 * n4 / 35;
  c.delta4 = 4279 * n4 / 630;
  // Carries the unit of a: 6378.137 km on WGS84 gives about 6367.449 km.
  c.A = a / (1 + n) * (1 + n2 / 4 + n4 / 64);
  return c;
}

std::vector<Eigen::Vector3d> GPSTransform::EllipsoidToECEF(
    const std::vector<Eigen::Vector3d>& lla) const {
  std::vector<Eigen::Vector3d> xyz(lla.size());
  for (size_t i = 0; i < lla.size(); ++i) {
    const double lat = lla[i](0) * kDegToRad;
    const double lon = lla[i](1) * kDegToRad;
    const double alt = lla[i](2);
    const double sin_lat = std::sin(lat);
    // Distance along the ellipsoid normal from the surface to the polar axis; it equals a_ on the
    // equator and grows towards the poles.
    const double N = a_ / std::sqrt(1 - e2_ * sin_lat * sin_lat);
    xyz[i](0) = (N + alt) * std::cos(lat) * std::cos(lon);
    xyz[i](1) = (N + alt) * std::cos(lat) * std::sin(lon);
    // The normal meets the polar axis away from the centre, so the z component needs N shortened
    // by 1 - e2_. At latitude 90 this leaves b_ plus the altitude.
    xyz[i](2) = (N * (1 - e2_) + alt) * sin_lat;
  }
  return xyz;
}

std::vector<Eigen::Vector3d> GPSTransform::ECEFToEllipsoid(
    const std::vector<Eigen::Vector3d>& xyz) const {
  std::vector<Eigen::Vector3d> lla(xyz.size());
  for (size_t i = 0; i < xyz.size(); ++i) {
    const double x = xyz[i](0);
    const double y = xyz[i](1);
    const double z = xyz[i](2);
    const double p = std::sqrt(x * x + y * y);
    if (p == 0) {
      // On the polar axis the iteration divides by p; the pole's geodetic
      // coordinates are known in closed form.
      const double polar_radius = a_ / std::sqrt(1 - e2_) * (1 - e2_);
      const double lat = z > 0 ? 90.0 : (z < 0 ? -90.0 : 0.0);
      // The centre has no unique latitude; it is given 0, and its height is then measured from the
      // equator, -a_.
      lla[i] = Eigen::Vector3d(lat, 0, z == 0 ? -a_ : std::abs(z) - polar_radius);
      continue;
    }
    // The geocentric latitude is the starting guess. It is already exact on the equator, and
    // elsewhere the loop corrects it for the flattening.
    double lat = std::atan2(z, p);
    double lat_new = lat;
    double h = 0;
    double h_prev = 0;
    for (int pass = 0; pass < 100; ++pass) {
      const double sin_lat = std::sin(lat);
      const double N = a_ / std::sqrt(1 - e2_ * sin_lat * sin_lat);
      // Follows from p = (N + h) * cos(lat). The height has to be computed before the latitude,
      // whose update uses it.
      h = p / std::cos(lat) - N;
      lat_new = std::atan((z / p) / (1 - e2_ * N / (N + h)));
      // Near the surface N is about 6.4e6, where neighbouring doubles lie roughly 1e-9 apart, so
      // the height test passes in effect when two passes agree exactly. The pass limit ends the
      // loop otherwise.
      if (std::abs(lat - lat_new) < 1e-12 && std::abs(h_prev - h) < 1e-12) {
        break;
      }
      h_prev = h;
      lat = lat_new;
    }
    // atan2 keeps the quadrant, so longitudes cover the full range from -180 to 180.
    lla[i] = Eigen::Vector3d(lat_new * kRadToDeg, std::atan2(y, x) * kRadToDeg, h);
  }
  return lla;
}

std::vector<Eigen::Vector3d> GPSTransform::ECEFToENU(const std::vector<Eigen::Vector3d>& xyz,
                                                     const double lat0,
                                                     const double lon0) const {
  std::vector<Eigen::Vector3d> enu(xyz.size());
  // The loop's reference point is xyz[0], which an empty list does not have.
  if (xyz.empty()) return enu;
  const Eigen::Matrix3d R = EcefToEnuRotation(lat0, lon0);
  for (size_t i = 0; i < xyz.size(); ++i) {
    enu[i] = R * (xyz[i] - xyz[0]);
  }
  return enu;
}

std::vector<Eigen::Vector3d> GPSTransform::ENUToECEF(const std::vector<Eigen::Vector3d>& enu,
                                                     const double lat0, const double lon0,
                                                     const double alt0) const {
  const Eigen::Vector3d center = EllipsoidToECEF({Eigen::Vector3d(lat0, lon0, alt0)})[0];
  // Undoes the rotation used by ECEFToENU, so an offset of zero lands exactly on the centre.
  const Eigen::Matrix3d R_t = EcefToEnuRotation(lat0, lon0).transpose();
  std::vector<Eigen::Vector3d> xyz(enu.size());
  for (size_t i = 0; i < enu.size(); ++i) {
    xyz[i] = R_t * enu[i] + center;
  }
  return xyz;
}

std::vector<Eigen::Vector3d> GPSTransform::ENUToEllipsoid(const std::vector<Eigen::Vector3d>& enu,
                                                          const double lat0, const double lon0,
                                                          const double alt0) const {
  return ECEFToEllipsoid(ENUToECEF(enu, lat0, lon0, alt0));
}

std::pair<std::vector<Eigen::Vector3d>, int> GPSTransform::EllipsoidToUTM(
    const std::vector<Eigen::Vector3d>& points, const std::optional<bool> is_north) const {
  std::array<size_t, 60> zone_counts{};
  size_t num_north = 0;
  for (const Eigen::Vector3d& lla : points) {
    THROW_CHECK_GE(lla[0], -90);
    THROW_CHECK_LE(lla[0], 90);
    THROW_CHECK_GE(lla[1], -180);
    THROW_CHECK_LE(lla[1], 180);
    // Longitude 8.25 gives floor(188.25 / 6) + 1 = 32. Longitude 180 would give 61 and is held at
    // 60. Zones are uniformly 6 degrees wide here.
    const int zone = std::min(static_cast<int>(std::floor((lla[1] + 180) / 6)) + 1, 60);
    ++zone_counts[zone - 1];
    if (lla[0] >= 0) ++num_north;
  }
  int zone = 1;
  for (int z = 2; z <= 60; ++z) {
    // The strict comparison keeps the lower zone on a tie.
    if (zone_counts[z - 1] > zone_counts[zone - 1]) zone = z;
  }
  // One northern point out of two gives 2 >= 2, north; one out of three gives 2 >= 3, south. An
  // empty list counts as north.
  const bool north = is_north.has_value() ? *is_north : 2 * num_north >= points.size();

  // Central meridian of the zone; zone 32 gives 6 * 32 - 183 = 9 degrees.
  const double lon0 = (6.0 * zone - 183) * kDegToRad;
  // The radius goes in as kilometres, so the offsets 500 and 10000 are kilometres too, and the
  // results are multiplied by 1000 at the end.
  const EllipsoidSeriesConstants c = EllipsoidConstants(a_ / 1000, f_);
  // Equals the first eccentricity, written in terms of n.
  const double rho = 2 * std::sqrt(c.n1) / (1 + c.n1);
  const double N0 = north ? 0 : 10000;
  const std::array<double, 4> alpha = {c.alpha1, c.alpha2, c.alpha3, c.alpha4};

  std::vector<Eigen::Vector3d> utm(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const double lat = points[i](0) * kDegToRad;
    const double lon = points[i](1) * kDegToRad;
    const double sin_lat = std::sin(lat);
    // Tangent of the conformal latitude, which absorbs the ellipsoid's flattening before the
    // spherical projection in the next two steps.
    const double t = std::sinh(std::atanh(sin_lat) - rho * std::atanh(rho * sin_lat));
    const double xi_p = std::atan(t / std::cos(lon - lon0));
    const double eta_p = std::atanh(std::sin(lon - lon0) / std::sqrt(1 + t * t));
    double xi = xi_p;
    double eta = eta_p;
    for (int j = 1; j <= 4; ++j) {
      // The terms use the uncorrected xi_p and eta_p, so the sums must go into separate variables.
      xi += alpha[j - 1] * std::sin(2 * j * xi_p) * std::cosh(2 * j * eta_p);
      eta += alpha[j - 1] * std::cos(2 * j * xi_p) * std::sinh(2 * j * eta_p);
    }
    // A point on the central meridian has eta 0 and gets easting 500000.
    utm[i](0) = (kUtmK0 * c.A * eta + 500) * 1000;
    utm[i](1) = (kUtmK0 * c.A * xi + N0) * 1000;
    utm[i](2) = points[i](2);
  }
  return {std::move(utm), zone};
}

std::vector<Eigen::Vector3d> GPSTransform::UTMToEllipsoid(const std::vector<Eigen::Vector3d>& utm,
                                                          const int zone,
                                                          const bool is_north) const {
  THROW_CHECK_GE(zone, 1);
  THROW_CHECK_LE(zone, 60);
  const EllipsoidSeriesConstants c = EllipsoidConstants(a_ / 1000, f_);
  const double N0 = is_north ? 0 : 10000;
  const double lon0 = (6.0 * zone - 183) * kDegToRad;
  const std::array<double, 4> beta = {c.beta1, c.beta2, c.beta3, c.beta4};
  const std::array<double, 4> delta = {c.delta1, c.delta2, c.delta3, c.delta4};

  std::vector<Eigen::Vector3d> lla(utm.size());
  for (size_t i = 0; i < utm.size(); ++i) {
    // Removes the offsets and the scale in the reverse order of EllipsoidToUTM. The wrong
    // hemisphere flag would shift the northing by 10000 km.
    const double xi = (utm[i](1) / 1000 - N0) / (kUtmK0 * c.A);
    const double eta = (utm[i](0) / 1000 - 500) / (kUtmK0 * c.A);
    double xi_p = xi;
    double eta_p = eta;
    for (int j = 1; j <= 4; ++j) {
      // The inverse series is evaluated at the original xi and eta, not at the partly corrected
      // values.
      xi_p -= beta[j - 1] * std::sin(2 * j * xi) * std::cosh(2 * j * eta);
      eta_p -= beta[j - 1] * std::cos(2 * j * xi) * std::sinh(2 * j * eta);
    }
    // Conformal latitude of the point; the delta series then turns it into geodetic latitude.
    const double chi = std::asin(std::sin(xi_p) / std::cosh(eta_p));
    double lat = chi;
    for (int j = 1; j <= 4; ++j) {
      lat += delta[j - 1] * std::sin(2 * j * chi);
    }
    const double lon = lon0 + std::atan(std::sinh(eta_p) / std::cos(xi_p));
    lla[i] = Eigen::Vector3d(lat * kRadToDeg, lon * kRadToDeg, utm[i](2));
  }
  return lla;
}

// Tests run in the order latitude, longitude, altitude, deviations, and the first failure is the
// one reported. Callers put the file and line in front of the text. Zero deviations are accepted.
std::string SurveyedPositionError(const Eigen::Vector3d& lat_lon_alt,
                                  const Eigen::Vector3d& std_devs) {
  // Written so that NaN fails every test.
  if (!(std::abs(lat_lon_alt(0)) <= 90)) {
    return FormatString("latitude %g is outside [-90, 90]", lat_lon_alt(0));
  }
  if (!(std::abs(lat_lon_alt(1)) <= 180)) {
    return FormatString("longitude %g is outside [-180, 180]", lat_lon_alt(1));
  }
  if (!std::isfinite(lat_lon_alt(2))) return FormatString("altitude %g is not finite", lat_lon_alt(2));
  static const char* const kAxes[] = {"east", "north", "up"};
  for (int axis = 0; axis < 3; ++axis) {
    if (!(std_devs(axis) >= 0)) {
      return FormatString("standard deviation %g (%s) is negative or not a number",
                          std_devs(axis), kAxes[axis]);
    }
  }
  return "";
}

}  // namespace sfmkit
