/*
 * Converts positions between WGS84 latitude, longitude and altitude, Earth-centred (ECEF)
 * coordinates and a local East-North-Up frame, and stores the frame's origin in a text file. The
 * constructor works out the origin's ECEF position and the rotation once, and the conversions
 * reuse them. An origin can be derived from a set of positions or read back from a file. Reading
 * and writing resolve their path through the same function, so both accept a directory or a file.
 */
#include "sfmkit/geometry/enu_frame.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// Members are initialised in the order the class declares them, so origin_lla_ has to be declared
// ahead of origin_ecef_, which reads it.
EnuOrigin::EnuOrigin(const double latitude, const double longitude, const double altitude)
    : latitude_(latitude),
      longitude_(longitude),
      altitude_(altitude),
      origin_lla_(latitude, longitude, altitude),
      origin_ecef_(GPSTransform(GPSTransform::WGS84).EllipsoidToECEF({origin_lla_})[0]),
      enu_from_ecef_(EcefToEnuRotation(latitude, longitude)) {}

Eigen::Vector3d EnuOrigin::EcefToEnu(const Eigen::Vector3d& ecef) const {
  return enu_from_ecef_ * (ecef - origin_ecef_);
}

Eigen::Vector3d EnuOrigin::ToEcefTransform(const Eigen::Vector3d& enu) const {
  // The transpose of a rotation is its inverse, so this undoes EcefToEnu: rotate back first, then
  // add the origin.
  return enu_from_ecef_.transpose() * enu + origin_ecef_;
}

std::vector<Eigen::Vector3d> EnuOrigin::EllipsoidToEnu(
    const std::vector<Eigen::Vector3d>& lla) const {
  std::vector<Eigen::Vector3d> enu = GPSTransform(GPSTransform::WGS84).EllipsoidToECEF(lla);
  for (Eigen::Vector3d& point : enu) {
    point = EcefToEnu(point);
  }
  return enu;
}

Eigen::Matrix3d EnuOrigin::LocalStdDevsToCovariance(const double latitude,
                                                    const double longitude,
                                                    const Eigen::Vector3d& std_devs) const {
  const Eigen::Matrix3d local_from_ecef = EcefToEnuRotation(latitude, longitude);
  // M turns the axes at the given place into those at the origin. At the origin itself it is the
  // identity up to rounding, and deviations 1, 2, 3 give variances 1, 4, 9 on the diagonal.
  const Eigen::Matrix3d M = enu_from_ecef_ * local_from_ecef.transpose();
  return M * std_devs.cwiseProduct(std_devs).asDiagonal() * M.transpose();
}

std::string EnuOrigin::ToString() const {
  return FormatString("%.9f, %.9f, %.4f", latitude_, longitude_, altitude_);
}

void EnuOrigin::WriteEnuOrigin(const std::string& path) const {
  const std::string file_path = EnuOriginFilePath(path);
  // The text goes to a temporary path first, and the target is replaced only once writing has
  // succeeded.
  const std::filesystem::path tmp_path = MakeTempPath(file_path);
  {
    std::ofstream file(tmp_path, std::ios::trunc);
    THROW_CHECK_FILE_OPEN(file, file_path);
    file << "# SFMKIT ENU frame origin.\n"
         << "# All georeferenced products of this reconstruction (model, fused\n"
         << "# point cloud, meshes, DSM/ortho) are expressed in the local\n"
         << "# East-North-Up frame anchored at this origin.\n"
         << "# ellipsoid latitude_deg longitude_deg altitude_m\n";
    // 17 significant digits are enough to read back the same double.
    file.precision(17);
    file << "WGS84 " << latitude_ << " " << longitude_ << " " << altitude_ << "\n";
    // Closing flushes the buffer, so the state is tested afterwards to catch late write errors.
    file.close();
    if (!file.good()) {
      std::error_code ec;
      // The error_code overload does not throw, so a failed removal cannot hide the write error.
      std::filesystem::remove(tmp_path, ec);
      THROW_ERROR() << "Failed to write ENU origin file " << file_path;
    }
  }
  ReplaceFileAtomically(file_path, tmp_path);
}

EnuOrigin EnuOriginFromPositions(const std::vector<Eigen::Vector3d>& lat_lon_alt) {
  THROW_CHECK(!lat_lon_alt.empty())
      << "Cannot derive an ENU origin from an empty set of positions.";
  const GPSTransform gps(GPSTransform::WGS84);
  // Averaging in ECEF avoids the jump in longitude: 179 and -179 degrees would average to 0, on
  // the far side of the globe.
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& ecef : gps.EllipsoidToECEF(lat_lon_alt)) {
    sum += ecef;
  }
  const Eigen::Vector3d mean = sum / static_cast<double>(lat_lon_alt.size());
  const Eigen::Vector3d origin = gps.ECEFToEllipsoid({mean})[0];
  return EnuOrigin(origin(0), origin(1), origin(2));
}

std::string EnuOriginFilePath(const std::string& path) {
  if (ExistsDir(path)) {
    // A directory gets the fixed file name; any other path, existing or not, is taken as the file
    // itself.
    return (std::filesystem::path(path) / "enu_origin.txt").string();
  }
  return path;
}

std::optional<EnuOrigin> ReadEnuOrigin(const std::string& path) {
  const std::string file_path = EnuOriginFilePath(path);
  if (!ExistsFile(file_path)) {
    return std::nullopt;
  }
  // The first line that is not a comment decides the result, and later lines are not looked at.
  for (const std::string& line : ReadTextFileLines(file_path)) {
    if (line[0] == '#') continue;
    std::istringstream line_stream(line);
    std::string ellipsoid;
    double latitude = 0, longitude = 0, altitude = 0;
    if (!(line_stream >> ellipsoid >> latitude >> longitude >> altitude)) {
      LOG(ERROR) << "Malformed ENU origin line in " << file_path << ": " << line;
      return std::nullopt;
    }
    if (ellipsoid != "WGS84") {
      LOG(ERROR) << "Unsupported ellipsoid `" << ellipsoid << "` in " << file_path
                 << " (only WGS84 is supported).";
      return std::nullopt;
    }
    return EnuOrigin(latitude, longitude, altitude);
  }
  LOG(ERROR) << "No ENU origin data line found in " << file_path;
  return std::nullopt;
}

}  // namespace sfmkit
