/*
 * Reads image positions from a GPS reference text file and turns them into ENU positions with
 * covariances, or into an ENU origin. The two other functions both go through
 * ReadGpsReferenceLatLonAlts, which skips malformed rows but throws on impossible positions.
 */
#include "sfmkit/geometry/gps_reader.h"

#include <sstream>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

bool ReadGpsReferenceLatLonAlts(const std::string& path, std::vector<std::string>* names,
                                std::vector<Eigen::Vector3d>* lat_lon_alts,
                                std::vector<Eigen::Vector3d>* std_devs) {
  for (const auto& [line_number, line] : ReadNumberedTextFileLines(path)) {
    // Looking at the first character relies on the lines arriving trimmed and non-empty; trimming
    // also lets an indented comment match.
    if (line[0] == '#') continue;
    std::istringstream line_stream(line);
    std::string name;
    double lat = 0, lon = 0, alt = 0, std_e = 0, std_n = 0, std_u = 0;
    // Extraction stops at the first field that does not parse, so "47.4 north" fails at the
    // longitude. Text after the seventh field is not read.
    if (!(line_stream >> name >> lat >> lon >> alt >> std_e >> std_n >> std_u)) {
      LOG(WARNING) << "Skipping GPS reference line that is not "
                      "'name lat lon alt std_e std_n std_u': "
                   << line;
      continue;
    }
    // A line that reads but cannot be a position ends the read: skipping it
    // would place the image elsewhere or drop a prior without a word.
    const std::string error =
        SurveyedPositionError(Eigen::Vector3d(lat, lon, alt), Eigen::Vector3d(std_e, std_n, std_u));
    if (!error.empty()) {
      // Rows before this one have already been appended to the caller's lists.
      THROW_ERROR() << "GPS reference file " << path << " line " << line_number << ": " << error;
    }
    names->push_back(name);
    lat_lon_alts->emplace_back(lat, lon, alt);
    if (std_devs != nullptr) {
      std_devs->emplace_back(std_e, std_n, std_u);
    }
  }
  return !lat_lon_alts->empty();
}

void ReadGpsReferenceEnu(const std::string& path, const EnuOrigin& origin,
                         std::vector<std::string>* names,
                         std::vector<Eigen::Vector3d>* enu_positions,
                         std::vector<Eigen::Matrix3d>* covariances) {
  std::vector<Eigen::Vector3d> lat_lon_alts;
  std::vector<Eigen::Vector3d> std_devs;
  // The result is not checked: a file without positions simply gives empty positions and
  // covariances.
  ReadGpsReferenceLatLonAlts(path, names, &lat_lon_alts, &std_devs);
  *enu_positions = origin.EllipsoidToEnu(lat_lon_alts);
  covariances->resize(lat_lon_alts.size());
  // The local lists start empty, so their indices match each other even when names held earlier
  // entries. Each covariance starts from axes at the image's own latitude and longitude.
  for (size_t i = 0; i < lat_lon_alts.size(); ++i) {
    (*covariances)[i] =
        origin.LocalStdDevsToCovariance(lat_lon_alts[i](0), lat_lon_alts[i](1), std_devs[i]);
  }
}

EnuOrigin EnuOriginFromGpsReference(const std::string& path) {
  // The check below quotes its expression in the message, so this name is part of the text that
  // callers see.
  const std::string& ref_images_path = path;
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> lat_lon_alts;
  THROW_CHECK(ReadGpsReferenceLatLonAlts(ref_images_path, &names, &lat_lon_alts))
      << "No GPS reference positions in " << path << "; cannot derive an ENU origin.";
  return EnuOriginFromPositions(lat_lon_alts);
}

}  // namespace sfmkit
