/*
 * Builds the camera positions section from the images of a solved model and the chunk's
 * georeference data. Solved positions come from the georeferenced poses or, without these, from
 * the model's own rotations and translations. Recorded GPS positions are turned into the same
 * local east-north-up frame, so that the two can be subtracted. Both are held in maps by image
 * name and joined in the order of the images read from images.bin. Notes are appended only after
 * the last failure return, so a failed call leaves the caller's list as it was. The field tables
 * at the end give the JSON keys.
 */
#include "src/export/report/model/camera_positions.h"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/format.h"

namespace corvane::exports::report::model {
namespace {

using format::format_adaptive;
using format::format_thousands;

// The WGS84 ellipsoid: the semi-major axis in metres and the first eccentricity squared. kDegree
// is pi / 180.
constexpr double kSemiMajor = 6378137.0;
constexpr double kEccentricitySquared = 0.0066943799901413165;
constexpr double kDegree = 0.017453292519943295;

// Geodetic to earth-centred coordinates in metres. Here n is the radius of curvature in the prime
// vertical, and the factor 1 - e^2 in the last coordinate accounts for the flattening. Latitude,
// longitude and altitude 0 give (6378137, 0, 0).
PointTriple Ecef(double lat, double lon, double alt) {
  const double phi = lat * kDegree;
  const double lambda = lon * kDegree;
  const double sin_phi = std::sin(phi);
  const double n = kSemiMajor / std::sqrt(1.0 - kEccentricitySquared * sin_phi * sin_phi);
  return {(n + alt) * std::cos(phi) * std::cos(lambda), (n + alt) * std::cos(phi) * std::sin(lambda),
          (n * (1.0 - kEccentricitySquared) + alt) * sin_phi};
}

// The camera centre -R^T t of a camera-from-world pose; a quaternion of
// (nearly) zero length is the identity.
PointTriple CameraCentre(const common::SparseImagePose& image) {
  double w = image.qw, x = image.qx, y = image.qy, z = image.qz;
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  // Written as a negation so that a NaN length takes the identity too, instead of spreading
  // through the matrix.
  if (!(length > std::numeric_limits<double>::epsilon())) {
    w = 1.0;
    x = y = z = 0.0;
  } else {
    w /= length;
    x /= length;
    y /= length;
    z /= length;
  }
  const double r[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
  };
  const double t[3] = {image.tx, image.ty, image.tz};
  PointTriple centre{};
  for (int i = 0; i < 3; ++i) {
    // The sum runs over the row index of r, which applies the transpose, the inverse of a
    // rotation.
    centre[i] = -(r[0][i] * t[0] + r[1][i] * t[1] + r[2][i] * t[2]);
  }
  return centre;
}

double Distance(const PointTriple& a, const PointTriple& b) {
  return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

}  // namespace

// Both points go through earth-centred coordinates, and their difference is rotated by the
// origin's latitude and longitude. The result is ordered east, north, up, while the arguments
// start with latitude, which is the northward one.
PointTriple enu_about(double lat, double lon, double alt, const std::array<double, 3>& origin) {
  const PointTriple point = Ecef(lat, lon, alt);
  const PointTriple base = Ecef(origin[0], origin[1], origin[2]);
  const double dx = point[0] - base[0], dy = point[1] - base[1], dz = point[2] - base[2];
  const double phi = origin[0] * kDegree, lambda = origin[1] * kDegree;
  const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lambda), cl = std::cos(lambda);
  return {-sl * dx + cl * dy, -sp * cl * dx - sp * sl * dy + cp * dz,
          cp * cl * dx + cp * sl * dy + sp * dz};
}

std::expected<CameraPositionsSection, std::string> camera_positions_section(
    const std::filesystem::path& folder, const common::ProjectChunk& chunk, NoteList& notes) {
  const auto images = common::read_images_bin(folder / "images.bin");
  if (!images) {
    return std::unexpected(fmt::format("Failed to read images.bin in {}: {}", folder.string(),
                                       images.error().message));
  }
  if (images->empty()) return std::unexpected(std::string("the model contains no registered images"));

  const common::GeoreferenceInfo& geo = chunk.georeference_info;
  // The flag alone is not enough: with an empty pose list no image could get a solved position, so
  // the model's own frame is used instead.
  const bool georeferenced = geo.is_georeferenced && !geo.georeferenced_image_pose_list.empty();

  std::unordered_map<std::string, PointTriple> solved;
  // Stays empty for a model that is not georeferenced, since its units cannot be compared with
  // metres. The prior and offset lists and both offset texts then stay empty as well.
  std::unordered_map<std::string, PointTriple> gps;
  if (georeferenced) {
    for (const auto& pose : geo.georeferenced_image_pose_list) {
      // A filename listed twice keeps its last pose. The names must equal those in images.bin
      // exactly, as they are looked up below.
      solved[pose.filename] = pose.final_geo_position_enu;
    }
    for (const auto& image : chunk.image_extracted_information_list) {
      if (image.has_geo_prior) {
        gps[image.image_name] =
            enu_about(image.prior_lat, image.prior_lon, image.prior_alt, geo.enu_geo_origin);
      }
    }
  } else {
    for (const auto& image : *images) solved[image.name] = CameraCentre(image);
  }

  std::unordered_set<std::string> registered;
  for (const auto& image : *images) registered.insert(image.name);
  CameraPositionsSection section;
  for (const auto& image : chunk.image_extracted_information_list) {
    // Counted over the chunk's images, so an image in images.bin that the chunk does not list has
    // no effect here.
    if (!registered.contains(image.image_name)) ++section.uncalibrated_count;
  }

  std::vector<double> distances;
  for (const auto& image : *images) {
    const auto position = solved.find(image.name);
    // An image without a solved position is left out of the lists but still counts in
    // registered_display.
    if (position == solved.end()) continue;
    section.computed.push_back(position->second);
    const auto prior = gps.find(image.name);
    if (prior == gps.end()) continue;
    section.prior.push_back(prior->second);
    const double distance = Distance(prior->second, position->second);
    // Distances too short to be drawn still enter the statistics: 0.1499 and 0.15 give one offset,
    // but a mean over both.
    distances.push_back(distance);
    if (distance >= kMinDrawnOffset) section.offsets.push_back({{}, prior->second, position->second});
  }
  // Without georeferencing each registered image has a position, so this is reached only when no
  // image name matches a georeferenced pose.
  if (section.computed.empty()) {
    return std::unexpected(std::string("no solved camera positions could be resolved"));
  }

  if (section.uncalibrated_count > 0) {
    notes.push_back(note_with_params("note.uncalibratedImages", NoteSeverity::kCaution,
                                     ReportScope::kPositions,
                                     {{"count", format_thousands(section.uncalibrated_count)}}));
  }
  if (!georeferenced) notes.push_back(note("note.modelUnits", NoteSeverity::kInfo, ReportScope::kPositions));

  if (!distances.empty()) {
    double sum = 0.0;
    // If every distance is NaN this start value stays, and format_adaptive turns it into the dash,
    // as it does the NaN mean.
    double largest = -INFINITY;
    for (double d : distances) {
      sum += d;
      if (d > largest) largest = d;  // a NaN never wins
    }
    section.mean_offset = format_adaptive(sum / static_cast<double>(distances.size()));
    section.max_offset = format_adaptive(largest);
  }
  section.registered_display = format_thousands(images->size());
  section.total_display = format_thousands(chunk.image_extracted_information_list.size());
  section.uncalibrated_display = format_thousands(section.uncalibrated_count);
  section.is_georeferenced = georeferenced;
  section.units_key = georeferenced ? "positions.unitsMeters" : "positions.unitsModel";
  return section;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::CameraPositionsSection;
using exports::report::model::PositionOffset;

template <>
struct RecordFields<PositionOffset> {
  static constexpr std::string_view kName = "PositionOffset";
  static const auto& Rows() {
    using R = PositionOffset;
    static const auto rows = std::tuple{
        Required<Array<F64, 3>>("from", &R::from),
        Required<Array<F64, 3>>("to", &R::to),
    };
    return rows;
  }
};

// The two offset texts are Opt to match their std::optional members, which stay empty when no
// image has both a solved and a GPS position.
template <>
struct RecordFields<CameraPositionsSection> {
  static constexpr std::string_view kName = "CameraPositionsSection";
  static const auto& Rows() {
    using R = CameraPositionsSection;
    static const auto rows = std::tuple{
        Required<List<Array<F64, 3>>>("computed", &R::computed),
        Required<List<Array<F64, 3>>>("prior", &R::prior),
        Required<List<Record<PositionOffset>>>("offsets", &R::offsets),
        Required<Text>("registeredDisplay", &R::registered_display),
        Required<Text>("totalDisplay", &R::total_display),
        Required<U64>("uncalibratedCount", &R::uncalibrated_count),
        Required<Text>("uncalibratedDisplay", &R::uncalibrated_display),
        Opt<Text>("meanOffset", &R::mean_offset),
        Opt<Text>("maxOffset", &R::max_offset),
        Required<Bool>("isGeoreferenced", &R::is_georeferenced),
        Required<Text>("unitsKey", &R::units_key),
    };
    return rows;
  }
};

// The header declares these instantiations extern, so their code is emitted here. They must follow
// the RecordFields specialisations, because a specialisation has to be declared before the first
// use that would instantiate it.
template struct JsonRecord<PositionOffset>;
template struct JsonRecord<CameraPositionsSection>;

}  // namespace corvane::common
