/*
 * Reads ground control points from text files and places them in a local ENU frame. The readers
 * share one path: numbered lines are loaded, split into fields, checked for column count, parsed
 * and tested for plausible survey values before any conversion. One reader groups image
 * observations by point, another takes a plain list of surveyed points. A third extracts just the
 * geodetic positions, from which an origin can be derived before a frame exists for the other two.
 */
#include "sfmkit/geometry/gcp_reader.h"

#include <exception>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr size_t kPickOnlyColumns = 4;
constexpr size_t kPickWorldColumns = 10;
constexpr size_t kBasicColumns = 7;
// Counts rows of a GCP, not distinct images: two rows for the same image count twice.
constexpr size_t kMinObservations = 3;

// std::stod: the leading number of the field, trailing characters ignored.
bool ParseDouble(const std::string& field, double* value) {
  // A field such as "12.5m" gives 12.5. A field without a leading number and one out of range both
  // make std::stod throw, which becomes false here. The text "nan" does parse, so plausibility is
  // left to a later check.
  try {
    *value = std::stod(field);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Parses fields[first], fields[first + 1], ... into values.
template <size_t N>
bool ParseDoubles(const std::vector<std::string>& fields, size_t first, double (&values)[N]) {
  // The caller must have checked the column count, as fields[first + N - 1] is accessed without a
  // bounds test. On failure the values before the bad field are already overwritten.
  for (size_t i = 0; i < N; ++i) {
    if (!ParseDouble(fields[first + i], &values[i])) return false;
  }
  return true;
}

// Turns a read exception into a logged nullopt, which keeps an unreadable file distinct from a
// readable one without lines.
std::optional<std::vector<NumberedLine>> ReadGcpLines(const std::string& path) {
  try {
    return ReadNumberedTextFileLines(path);
  } catch (const std::exception& e) {
    LOG(ERROR) << "Failed to read GCP file: " << path << " (" << e.what() << ")";
    return std::nullopt;
  }
}

// The surveyed position and standard deviations of `world` (lat lon alt
// std_e std_n std_u); false after an error line naming the file and line when
// they cannot be right.
bool CheckSurveyedPosition(const std::string& path, size_t line_number, const double (&world)[6]) {
  const std::string error = SurveyedPositionError(Eigen::Vector3d(world[0], world[1], world[2]),
                                                  Eigen::Vector3d(world[3], world[4], world[5]));
  if (error.empty()) return true;
  LOG(ERROR) << "GCP file " << path << " line " << line_number << ": " << error;
  return false;
}

}  // namespace

std::vector<std::string> TokenizeGcpLine(const std::string& line) {
  std::vector<std::string> fields;
  // Only a "#" in the very first column marks a comment; an indented one is split into fields like
  // data. A line of blanks yields no fields and is therefore skipped by the callers too.
  if (line.empty() || line[0] == '#') return fields;
  std::istringstream line_stream(line);
  std::string field;
  while (line_stream >> field) {
    fields.push_back(field);
  }
  return fields;
}

// The flag is written only after all rows were accepted, and the list is filled from then on,
// which is how a failure leaves one unchanged and the other empty. A file without data rows
// succeeds with an empty list and a false flag.
bool ReadGcpFile(const std::string& path, const EnuOrigin& origin, std::vector<Gcp>* gcps,
                 bool* has_world_coords) {
  THROW_CHECK_NOTNULL(gcps);
  THROW_CHECK_NOTNULL(has_world_coords);
  gcps->clear();
  const std::optional<std::vector<NumberedLine>> lines = ReadGcpLines(path);
  if (!lines) return false;

  // The map gathers rows of one GCP even when they are not adjacent, but its iteration order is
  // unspecified, so id_order remembers the first appearances.
  std::unordered_map<std::string, Gcp> gcps_by_id;
  std::vector<std::string> id_order;
  size_t num_columns = 0;
  for (const auto& [line_number, line] : *lines) {
    const std::vector<std::string> fields = TokenizeGcpLine(line);
    if (fields.empty()) continue;
    // Zero means that no data row has been seen yet. The first one fixes the shape, and a 4-column
    // file with a later 10-column row is refused.
    if (num_columns == 0) {
      if (fields.size() != kPickOnlyColumns && fields.size() != kPickWorldColumns) {
        LOG(ERROR) << "GCP file: unexpected column count " << fields.size()
                   << " (expected 4 or 10) in line: " << line;
        return false;
      }
      num_columns = fields.size();
    } else if (fields.size() != num_columns) {
      LOG(ERROR) << "GCP file: inconsistent column count " << fields.size() << " vs "
                 << num_columns << " in line: " << line;
      return false;
    }
    double pixel[2];
    if (!ParseDoubles(fields, 2, pixel)) {
      LOG(ERROR) << "GCP file: failed to parse pixel coordinates in line: " << line;
      return false;
    }
    auto [it, inserted] = gcps_by_id.try_emplace(fields[0]);
    Gcp& gcp = it->second;
    if (inserted) {
      gcp.id = fields[0];
      id_order.push_back(fields[0]);
    }
    gcp.observations.push_back(
        GcpObservation{fields[1], Eigen::Vector2d(pixel[0], pixel[1]), line_number});
    // World columns are used once per GCP. Those of its later rows are neither parsed nor checked,
    // so bad values there go unnoticed, though their pixel columns must still be valid.
    if (num_columns == kPickWorldColumns && !gcp.has_world) {
      double world[6];
      if (!ParseDoubles(fields, 4, world)) {
        LOG(ERROR) << "GCP file: failed to parse world coordinates in line: " << line;
        return false;
      }
      if (!CheckSurveyedPosition(path, line_number, world)) return false;
      gcp.lla = Eigen::Vector3d(world[0], world[1], world[2]);
      gcp.enu = origin.EllipsoidToEnu({gcp.lla})[0];
      // The standard deviations refer to the axes at the point itself, so its own latitude and
      // longitude are needed to turn them into the origin's axes.
      gcp.covariance = origin.LocalStdDevsToCovariance(
          world[0], world[1], Eigen::Vector3d(world[3], world[4], world[5]));
      gcp.has_world = true;
    }
  }

  *has_world_coords = num_columns == kPickWorldColumns;
  for (const std::string& id : id_order) {
    Gcp& gcp = gcps_by_id.at(id);
    if (gcp.observations.size() >= kMinObservations) {
      // Moving out of the map is fine because each id occurs once in id_order and the map is not
      // used afterwards.
      gcps->push_back(std::move(gcp));
    } else {
      LOG(WARNING) << "GCP `" << id << "` has only " << gcp.observations.size()
                   << " observations (< " << kMinObservations << "); dropping.";
    }
  }
  LOG(INFO) << "Parsed " << gcps->size() << " GCP(s) from " << path << " (format: "
            << (*has_world_coords ? "pick+world" : "pick-only") << ")";
  return true;
}

// Each row becomes its own entry: a repeated id is not merged, unlike in ReadGcpFile. A file
// without data rows succeeds with an empty list.
bool ReadBasicGcpFile(const std::string& path, const EnuOrigin& origin,
                      std::vector<BasicGcp>* gcps) {
  THROW_CHECK_NOTNULL(gcps);
  gcps->clear();
  const std::optional<std::vector<NumberedLine>> lines = ReadGcpLines(path);
  if (!lines) return false;
  for (const auto& [line_number, line] : *lines) {
    const std::vector<std::string> fields = TokenizeGcpLine(line);
    if (fields.empty()) continue;
    if (fields.size() != kBasicColumns) {
      LOG(ERROR) << "GCP file: unexpected column count " << fields.size() << " (expected "
                 << kBasicColumns << ": id lat lon alt std_e std_n std_u) in line: " << line;
      return false;
    }
    double world[6];
    if (!ParseDoubles(fields, 1, world)) {
      LOG(ERROR) << "GCP file: failed to parse world coordinates in line: " << line;
      return false;
    }
    if (!CheckSurveyedPosition(path, line_number, world)) return false;
    BasicGcp gcp;
    gcp.id = fields[0];
    gcp.lla = Eigen::Vector3d(world[0], world[1], world[2]);
    gcp.enu = origin.EllipsoidToEnu({gcp.lla})[0];
    gcp.covariance = origin.LocalStdDevsToCovariance(world[0], world[1],
                                                     Eigen::Vector3d(world[3], world[4], world[5]));
    gcps->push_back(std::move(gcp));
  }
  LOG(INFO) << "Parsed " << gcps->size() << " basic GCP(s) from " << path;
  return true;
}

bool ReadGcpLatLonAlts(const std::string& path, std::vector<Eigen::Vector3d>* lat_lon_alts,
                       bool* reported) {
  THROW_CHECK_NOTNULL(lat_lon_alts);
  lat_lon_alts->clear();
  bool logged = false;
  // With no flag from the caller, a local one takes its place, so the code below can write through
  // the pointer without testing it.
  if (reported == nullptr) reported = &logged;
  *reported = false;
  const std::optional<std::vector<NumberedLine>> lines = ReadGcpLines(path);
  if (!lines) {
    *reported = true;
    return false;
  }
  std::unordered_set<std::string> seen_ids;
  for (const auto& [line_number, line] : *lines) {
    const std::vector<std::string> fields = TokenizeGcpLine(line);
    if (fields.empty()) continue;
    // Returns without a log line and with the flag still false, so the caller can tell a file of
    // another shape from a broken one. This test precedes the duplicate test, hence every data row
    // needs ten columns.
    if (fields.size() != kPickWorldColumns) return false;
    // Later rows of a known id are skipped before parsing, so a GCP weighs once in a centroid
    // however many images show it. There is no minimum number of observations here.
    if (!seen_ids.insert(fields[0]).second) continue;
    double world[6];
    if (!ParseDoubles(fields, 4, world)) {
      LOG(ERROR) << "GCP file: failed to parse world coordinates in line: " << line;
      *reported = true;
      return false;
    }
    if (!CheckSurveyedPosition(path, line_number, world)) {
      *reported = true;
      return false;
    }
    // Positions added before a failing row stay in the list, so its content is meaningful only
    // when the result is true.
    lat_lon_alts->emplace_back(world[0], world[1], world[2]);
  }
  // A file with no data rows ends here as false with the flag unset.
  return !lat_lon_alts->empty();
}

bool EnuOriginFromGcpFile(const std::string& path, EnuOrigin* frame, bool* reported) {
  THROW_CHECK_NOTNULL(frame);
  std::vector<Eigen::Vector3d> lat_lon_alts;
  // A true result guarantees at least one position, which EnuOriginFromPositions requires.
  // Returning early otherwise leaves the caller's frame untouched.
  if (!ReadGcpLatLonAlts(path, &lat_lon_alts, reported)) return false;
  *frame = EnuOriginFromPositions(lat_lon_alts);
  return true;
}

}  // namespace sfmkit
