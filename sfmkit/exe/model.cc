/*
 * Implements the command-line operations on sparse models, such as aligning, comparing,
 * converting, cropping and splitting them. Apart from the disabled merger, a Run function binds
 * its options to local variables, parses and checks them, reads the model, changes or measures it,
 * and writes the result, returning 0 on success and 1 when it refuses. Boxes link cropping and
 * splitting: both obtain corner pairs, hand them to Crop and record them beside the written model.
 * Reference positions link the aligner's sources: image names and positions are held in parallel
 * vectors, already converted to the target frame. Commands share no mutable state, and checks that
 * throw pass through the Run functions to their caller.
 */
#include "sfmkit/exe/model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <ostream>
#include <sstream>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <Eigen/Geometry>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/estimators/alignment.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/estimators/coordinate_frame.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/scene/reconstruction_io.h"
#include "sfmkit/scene/reconstruction_io_utils.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Seventeen significant digits are enough for a double to survive being written as text and read
// back unchanged. Text writers here set it on their own stream, while console statistics keep the
// default precision.
constexpr int kFilePrecision = 17;

// Runs an export into a fresh staging folder beside `target` and moves the
// written files into `dest_root` (keeping their relative paths) only when the
// export accepts the model. A refused or failed export leaves nothing behind,
// and so does a destination that is an existing directory: every destination
// is checked before the first file is moved.
bool RunStagedExport(const fs::path& target, const fs::path& dest_root,
                     const std::function<bool(const fs::path& staging)>& write) {
  // The staging folder belongs to this scope, so the moves below must finish before the function
  // returns. `target` only decides where staging happens; `dest_root` decides where the files end
  // up, and the two differ for exports that add suffixes to a name.
  SiblingStagingDir staging(target);
  if (!write(staging.path())) return false;
  // The list is completed before anything moves, because moving files out of the folder while the
  // recursive iterator walks it would change the tree under the iterator. It also allows all
  // destinations to be checked as a group first.
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const auto& entry : fs::recursive_directory_iterator(staging.path())) {
    if (!entry.is_regular_file()) continue;
    // For a staged file sub/a.txt and a `dest_root` of out, the destination becomes out/sub/a.txt.
    // Subfolders are skipped as entries and are recreated later from the parent paths of the files
    // inside them, so an empty staged folder is not carried over.
    moves.emplace_back(entry.path(), dest_root / fs::relative(entry.path(), staging.path()));
  }
  for (const auto& [file, dest] : moves) CheckNotExistingDir(dest);
  for (const auto& [file, dest] : moves) {
    // A bare file name has an empty parent path, and create_directories is not meant to be called
    // with one, so the parent is created only when there is one.
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    ReplaceFileAtomically(dest, file);
  }
  return true;
}

// Text files appear whole or not at all, and never in place of a directory.
void WriteTextFile(const std::string& path, const std::function<void(std::ostream&)>& write) {
  WriteFileAtomically(path, /*binary=*/false, write);
}

// A relative name without a folder, such as model.nvm, has an empty parent. Returning "." gives
// callers a usable root to join file names to.
fs::path ParentOrCurrent(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

std::string FileName(const std::string& path) {
  return fs::path(path).filename().string();
}

// Takes its argument by value so the caller's string keeps its case, which matters where the
// original text is still used for messages or paths.
std::string Lowered(std::string text) {
  StringToLower(&text);
  return text;
}

template <typename T>
void AddRequired(OptionManager& options, const std::string& name, T* value) {
  // CLI11 keeps a reference to `*value` and fills it during parsing, so the variable must outlive
  // the Parse call. An option marked required makes parsing fail when it is absent.
  options.app->add_option("--" + name, *value, "")->required();
}

// Returns whether a transform was given; on an empty path the output is left untouched, so callers
// must test the result before using it. The file holds the model-to-ECEF direction, and the
// inverse is stored because the callers map ECEF points into the model.
bool ReadModelToEcef(const std::string& gps_transform_path, Sim3d* model_from_ecef) {
  if (gps_transform_path.empty()) return false;
  PrintHeading2("Reading model to ECEF transform");
  *model_from_ecef = Inverse(ReadSim3d(gps_transform_path));
  return true;
}

// A box from six numbers: model coordinates, or two GPS positions when a
// model-to-ECEF transform is given. Mapped GPS corners may come out swapped on
// an axis, so they are ordered per axis.
BoundingBox BoxFromSixNumbers(const std::vector<double>& v, const Sim3d* model_from_ecef) {
  // Without a transform the corners are taken exactly as typed: the first three numbers become the
  // lower corner and the last three the upper one, with no reordering. The caller must supply at
  // least six numbers, since the indices are not checked here.
  if (model_from_ecef == nullptr) {
    return {Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5])};
  }
  return OrderBoxCorners(GpsToModelPoint(*model_from_ecef, v[0], v[1], v[2]),
                         GpsToModelPoint(*model_from_ecef, v[3], v[4], v[5]));
}

// The whole of `text` as a number of type T (finite for doubles).
template <typename T>
bool ParseWholeNumber(const std::string& text, T* value) {
  const char* end = text.data() + text.size();
  // from_chars ignores the locale and accepts neither leading blanks nor a plus sign. Requiring
  // `ptr` to reach the end rejects partial matches: "1.5" read as an int stops at the dot, and
  // "3m" stops at the letter. Empty text yields an error code.
  const auto [ptr, error] = std::from_chars(text.data(), end, *value);
  if (error != std::errc() || ptr != end) return false;
  // from_chars accepts words such as "inf" and "nan" for floating types, so a successful parse
  // alone does not prove a usable number. The check is compiled only for floating types.
  if constexpr (std::is_floating_point_v<T>) return std::isfinite(*value);
  return true;
}

// The comma- or semicolon-separated numbers of `split_params`; false after an
// error line naming the first item that is not a number of type T.
template <typename T>
bool ParseSplitParams(const std::string& split_params, const char* kind, std::vector<T>* values) {
  // Items are split as strings first and parsed one by one, so that the error line can quote the
  // exact item. Values parsed before a bad item stay in `values`, so callers should drop the
  // vector when this returns false.
  for (const std::string& item : CSVToVector<std::string>(split_params)) {
    T value{};
    if (!ParseWholeNumber(item, &value)) {
      LOG(ERROR) << "Invalid `split_params` \"" << split_params << "\": \"" << item
                 << "\" is not " << kind;
      return false;
    }
    values->push_back(value);
  }
  return true;
}

// The tiles of a tiles file: whitespace-separated groups of a name and six
// numbers, which may run across lines. False after an error line naming the
// file and line of the first field that does not fit, or when the file holds
// no tile.
bool ReadTiles(const std::string& path, const Sim3d* model_from_ecef,
               std::vector<std::string>* names, std::vector<BoundingBox>* boxes) {
  std::ifstream file(path);
  THROW_CHECK_FILE_OPEN(file, path);
  constexpr size_t kFieldsPerTile = 7;
  std::vector<double> numbers;
  std::string line;
  size_t line_number = 0;
  // Counts fields over the whole file and is not reset per line, which is what lets a tile run
  // across lines. Index modulo 7 gives the role: 0 is a name and 1 to 6 are coordinates, so index
  // 7 is the name of the second tile.
  size_t field_index = 0;
  // Remembers the line of the latest field, so that a truncated last tile is reported where its
  // data stops and not at trailing blank lines.
  size_t last_line = 0;
  while (std::getline(file, line)) {
    ++line_number;
    std::istringstream fields(line);
    for (std::string field; fields >> field; ++field_index) {
      last_line = line_number;
      if (field_index % kFieldsPerTile == 0) {
        // Tile names become folder names under `output_path`.
        if (field == "." || field == ".." || field.find_first_of("/\\") != std::string::npos) {
          LOG(ERROR) << "Invalid tile name: " << field;
          return false;
        }
        names->push_back(field);
        numbers.clear();
        continue;
      }
      double number = 0;
      if (!ParseWholeNumber(field, &number)) {
        LOG(ERROR) << "Tiles file " << path << " line " << line_number << ": \"" << field
                   << "\" is not a number (a tile is a name and six numbers x1 y1 z1 x2 y2 z2)";
        return false;
      }
      numbers.push_back(number);
      // The box is added as soon as the sixth number arrives, so `names` and `boxes` have equal
      // length whenever a tile is complete. The next name clears `numbers` for the following
      // group.
      if (numbers.size() == kFieldsPerTile - 1) {
        boxes->push_back(BoxFromSixNumbers(numbers, model_from_ecef));
      }
    }
  }
  // A remainder means the last tile is incomplete. With 16 fields, 16 % 7 is 2: one name and one
  // number, reported as 1 of six. A non-zero remainder also guarantees that a name was pushed, so
  // `names->back()` is valid.
  if (field_index % kFieldsPerTile != 0) {
    LOG(ERROR) << "Tiles file " << path << " line " << last_line << ": tile " << names->back()
               << " has " << field_index % kFieldsPerTile - 1
               << " of its six numbers x1 y1 z1 x2 y2 z2";
    return false;
  }
  if (boxes->empty()) {
    LOG(ERROR) << "Tiles file " << path << " holds no tile";
    return false;
  }
  return true;
}

// Returns squared pixel distances for the image's observations that have a 3D point, in the order
// of its 2D points. The result can be shorter than the number of triangulated observations, and
// can be empty, so callers must handle both.
std::vector<double> SquaredReprojectionErrorsOfImage(const Reconstruction& reconstruction,
                                                     const Image& image) {
  std::vector<double> errors;
  const Rigid3d cam_from_world = image.CamFromWorld();
  const Camera& camera = *image.CameraPtr();
  for (const Point2D& point2D : image.Points2D()) {
    if (!point2D.HasPoint3D()) continue;
    const double squared_error = CalculateSquaredReprojectionError(
        point2D.xy, reconstruction.Point3D(point2D.point3D_id).xyz, cam_from_world, camera);
    // The largest double marks an observation without a usable error. Keeping it would swamp the
    // maximum and the mean, so it is dropped and does not count as an observation either.
    if (squared_error == std::numeric_limits<double>::max()) continue;
    errors.push_back(squared_error);
  }
  return errors;
}

}  // namespace

// Picks the minimum and maximum separately on each axis, so the result may mix coordinates of both
// inputs. Corners (5,1,0) and (2,3,4) give the box (2,1,0) to (5,3,4).
BoundingBox OrderBoxCorners(const Eigen::Vector3d& corner1, const Eigen::Vector3d& corner2) {
  return {corner1.cwiseMin(corner2), corner1.cwiseMax(corner2)};
}

// Only latitude and longitude go through the ECEF conversion, with the height set to 0. The z of
// the mapped point is discarded and replaced by the altitude times the transform's scale, so an
// altitude of 20 with scale 0.5 gives z = 10 whatever the latitude and longitude are.
Eigen::Vector3d GpsToModelPoint(const Sim3d& model_from_ecef, double lat, double lon,
                                double alt) {
  const GPSTransform gps(GPSTransform::WGS84);
  const Eigen::Vector3d ecef = gps.EllipsoidToECEF({Eigen::Vector3d(lat, lon, 0)})[0];
  const Eigen::Vector3d model = model_from_ecef * ecef;
  return Eigen::Vector3d(model.x(), model.y(), alt * model_from_ecef.scale);
}

// Writes the same box in two forms. For corners (0,0,0) and (4,2,2) the aligned file holds those
// two rows, while the oriented file holds the center 2 1 1, an identity rotation and the full side
// lengths 4 2 2, not half lengths. The suffix lets two boxes share one folder.
void WriteBoundingBoxFiles(const std::string& dir, const BoundingBox& box,
                           const std::string& suffix) {
  const Eigen::Vector3d center = (box.first + box.second) / 2;
  const Eigen::Vector3d extent = box.second - box.first;
  WriteTextFile((fs::path(dir) / ("bbox_aligned" + suffix + ".txt")).string(),
                          [&](std::ostream& file) {
                            file.precision(kFilePrecision);
                            file << box.first.transpose() << "\n";
                            file << box.second.transpose() << "\n";
                          });
  WriteTextFile((fs::path(dir) / ("bbox_oriented" + suffix + ".txt")).string(),
                          [&](std::ostream& file) {
                            file.precision(kFilePrecision);
                            file << center.transpose() << "\n\n";
                            file << "1 0 0\n0 1 0\n0 0 1\n\n";
                            file << extent.transpose() << "\n";
                          });
}

// Divides the bounds of the 3D points into a regular grid of nx * ny * nz boxes. The counts must
// be at least 1, since they are used as divisors; the splitter checks this before calling.
std::vector<BoundingBox> ComputeSplitBoxes(const Reconstruction& reconstruction, int nx, int ny,
                                           int nz) {
  const auto [min_corner, max_corner, centroid] =
      reconstruction.ComputeBoundsAndCentroid(0.0, 1.0, /*use_images=*/false);
  const Eigen::Vector3d step = (max_corner - min_corner).cwiseQuotient(Eigen::Vector3d(nx, ny, nz));
  std::vector<BoundingBox> boxes;
  boxes.reserve(static_cast<size_t>(nx) * ny * nz);
  // The x index runs fastest, then y, then z, so a box has position i + nx * (j + ny * k). With nx
  // = 2 and ny = 3, position 5 is i = 1, j = 2, k = 0. The splitter names its folders by this
  // position, so changing the loop order would rename its output.
  for (int k = 0; k < nz; ++k) {
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const Eigen::Vector3d lower =
            min_corner + Eigen::Vector3d(i, j, k).cwiseProduct(step);
        boxes.emplace_back(lower, lower + step);
      }
    }
  }
  return boxes;
}

// The margin is added on both sides of each axis, so a ratio of 0.1 turns a side of 10 into 12:
// one unit below and one above. A ratio of 0 returns the box unchanged.
BoundingBox EnlargeBox(const BoundingBox& box, double overlap_ratio) {
  const Eigen::Vector3d margin = (box.second - box.first) * overlap_ratio;
  return {box.first - margin, box.second + margin};
}

double Mean(const std::vector<double>& values) {
  // An empty input would divide zero by zero, so it is refused by throwing; callers test for
  // emptiness first.
  THROW_CHECK(!values.empty());
  double sum = 0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

// Percentile takes ranks from 0 to 100, so ranks 0 and 100 serve as minimum and maximum. Empty
// input gets a message in place of numbers, because neither the mean nor a percentile is defined
// for it.
void PrintErrorStatistics(std::ostream& stream, const std::vector<double>& values) {
  if (values.empty()) {
    stream << "Cannot extract error statistics from empty input\n";
    return;
  }
  stream << "Min:    " << Percentile(values, 0) << "\n";
  stream << "Max:    " << Percentile(values, 100) << "\n";
  stream << "Mean:   " << Mean(values) << "\n";
  stream << "Median: " << Percentile(values, 50) << "\n";
  stream << "P90:    " << Percentile(values, 90) << "\n";
  stream << "P99:    " << Percentile(values, 99) << "\n";
}

// Splits the records into two plain lists so both kinds of error go through the same statistics.
// Taking the stream as a parameter lets the comparer print the same text to the console and to its
// summary file.
void PrintComparisonErrors(std::ostream& stream, const std::vector<ImageAlignmentError>& errors) {
  std::vector<double> rotation_errors;
  std::vector<double> proj_center_errors;
  for (const ImageAlignmentError& error : errors) {
    rotation_errors.push_back(error.rotation_error_deg);
    proj_center_errors.push_back(error.proj_center_error);
  }
  stream << "\nRotation errors (degrees)\n";
  PrintErrorStatistics(stream, rotation_errors);
  stream << "\nProjection center errors\n";
  PrintErrorStatistics(stream, proj_center_errors);
}

void WriteImageAlignmentErrors(const std::string& path,
                               const std::vector<ImageAlignmentError>& errors) {
  WriteTextFile(path, [&](std::ostream& file) {
    file.precision(kFilePrecision);
    file << "# Model comparison pose errors: one entry per common image\n";
    file << "# <rotation error (deg)>, <proj center error>\n";
    for (const ImageAlignmentError& error : errors) {
      file << error.rotation_error_deg << ", " << error.proj_center_error << "\n";
    }
  });
}

// Aligns the first model to the second and then measures how far the poses of common images differ
// under that transform. Returns false for an unknown `alignment_error` or a failed alignment, and
// then `errors` is not touched. `rec2_from_rec1` is handed to the alignment call directly, so use
// it only after a true result.
bool CompareReconstructions(const Reconstruction& reconstruction1,
                            const Reconstruction& reconstruction2,
                            const std::string& alignment_error, double min_inlier_observations,
                            double max_reproj_error, double max_proj_center_error,
                            std::vector<ImageAlignmentError>* errors, Sim3d* rec2_from_rec1) {
  const Reconstruction* models[2] = {&reconstruction1, &reconstruction2};
  for (int i = 0; i < 2; ++i) {
    PrintHeading1("Reconstruction " + std::to_string(i + 1));
    LOG(INFO) << FormatString("Frames: %d", static_cast<int>(models[i]->NumRegFrames()));
    LOG(INFO) << FormatString("Images: %d", static_cast<int>(models[i]->NumRegImages()));
    LOG(INFO) << FormatString("Points: %d", static_cast<int>(models[i]->NumPoints3D()));
  }

  PrintHeading1("Comparing reconstructed image poses");
  const auto common_image_ids = reconstruction1.FindCommonRegImageIds(reconstruction2);
  LOG(INFO) << FormatString("Common images: %d", static_cast<int>(common_image_ids.size()));

  bool success = false;
  // The method word is compared exactly, without lowering its case, unlike the type words of the
  // aligner, converter and splitter.
  if (alignment_error == "reprojection") {
    success = AlignReconstructionsViaReprojections(reconstruction1, reconstruction2,
                                                   min_inlier_observations, max_reproj_error,
                                                   rec2_from_rec1);
  } else if (alignment_error == "proj_center") {
    success = AlignReconstructionsViaProjCenters(reconstruction1, reconstruction2,
                                                 max_proj_center_error, rec2_from_rec1);
  } else {
    LOG(ERROR) << "Invalid alignment_error specified.";
    return false;
  }
  if (!success) {
    LOG(INFO) << "=> Reconstruction alignment failed";
    return false;
  }
  LOG(INFO) << "Computed alignment transform:\n" << rec2_from_rec1->ToMatrix();

  // Old content is cleared only after a successful alignment, so the caller's vector afterwards
  // holds just this comparison's entries.
  errors->clear();
  for (const ImagePoseError& error :
       ComputeImagePoseErrors(reconstruction1, reconstruction2, *rec2_from_rec1)) {
    errors->push_back({error.image_name, error.rotation_error_deg, error.proj_center_error});
  }
  PrintHeading2("Image alignment error summary");
  PrintComparisonErrors(std::cout, *errors);
  std::cout.flush();
  return true;
}

std::string ErrorsCsvPath(const std::string& dir) {
  return (fs::path(dir) / "errors.csv").string();
}

std::string ErrorsSummaryPath(const std::string& dir) {
  return (fs::path(dir) / "errors_summary.txt").string();
}

// Writes one header line and then five lines per registered image: name, number of usable
// observations, then minimum, maximum and mean error in pixels. An image without usable
// observations still gets its five lines, with zeros, so a reader can rely on the fixed record
// length.
void WriteImageReprojectionErrors(const Reconstruction& reconstruction, const std::string& path) {
  WriteTextFile(path, [&](std::ostream& file) {
    file.precision(kFilePrecision);
    file << "# Avg track length: " << reconstruction.ComputeMeanTrackLength() << "\n";
    for (const image_t image_id : reconstruction.RegImageIds()) {
      const Image& image = reconstruction.Image(image_id);
      const std::vector<double> squared_errors =
          SquaredReprojectionErrorsOfImage(reconstruction, image);
      double min_error = 0;
      double max_error = 0;
      double mean_error = 0;
      if (!squared_errors.empty()) {
        // The minimum starts at the largest double so the first error replaces it; this happens
        // only for a non-empty list, otherwise that start value would end up in the file. The
        // maximum can start at 0 because errors are not negative.
        min_error = std::numeric_limits<double>::max();
        for (const double squared_error : squared_errors) {
          // The root is taken per observation before averaging, so the mean is that of distances
          // and not a root mean square. Squared errors 4 and 16 give minimum 2, maximum 4 and mean
          // 3.
          const double error = std::sqrt(squared_error);
          min_error = std::min(min_error, error);
          max_error = std::max(max_error, error);
          mean_error += error;
        }
        mean_error /= static_cast<double>(squared_errors.size());
      }
      file << image.Name() << "\n"
           << squared_errors.size() << "\n"
           << min_error << "\n"
           << max_error << "\n"
           << mean_error << "\n";
    }
  });
}

std::vector<Eigen::Vector3d> ConvertAlignmentCoordinates(
    bool is_gps, const std::string& alignment_type, const std::vector<Eigen::Vector3d>& positions) {
  // Returns before anything reads `positions[0]`, which the ENU branch needs.
  if (positions.empty()) return positions;
  if (!is_gps) {
    LOG(INFO) << "Cartesian Alignment Coordinates extracted (MUST NOT BE GPS coords!).";
    return positions;
  }
  const GPSTransform gps(GPSTransform::WGS84);
  const std::vector<Eigen::Vector3d> ecef = gps.EllipsoidToECEF(positions);
  if (alignment_type == "enu") {
    LOG(INFO) << "Converting Alignment Coordinates from GPS (lat/lon/alt) to ENU.";
    // The latitude and longitude of the first position define the ENU frame, so the order of the
    // references affects the result. The two enu-plane types do not match here and stay in ECEF,
    // because the aligner moves the whole model to the ENU plane in a later step.
    return gps.ECEFToENU(ecef, positions[0](0), positions[0](1));
  }
  LOG(INFO) << "Converting Alignment Coordinates from GPS (lat/lon/alt) to ECEF.";
  return ecef;
}

RefImageLocations ReadRefImageLocations(const std::string& path, bool is_gps,
                                        const std::string& alignment_type) {
  RefImageLocations locations;
  for (const std::string& line : ReadTextFileLines(path)) {
    std::istringstream stream(line);
    std::string name;
    Eigen::Vector3d position;
    // Fields are split at whitespace, so an image name cannot contain blanks, and text after the
    // third number is ignored. A line with fewer numbers sets the fail state and throws; reaching
    // the end of the line right after the last number does not.
    stream >> name >> position(0) >> position(1) >> position(2);
    // Every line is parsed before conversion, so one malformed line stops the whole read and no
    // partial list is returned.
    THROW_CHECK(!stream.fail()) << "Invalid reference position line in " << path << ": " << line;
    locations.names.push_back(name);
    locations.positions.push_back(position);
  }
  locations.positions = ConvertAlignmentCoordinates(is_gps, alignment_type, locations.positions);
  return locations;
}

RefImageLocations ReadPosePriorLocations(const std::string& database_path, bool is_gps,
                                         const std::string& alignment_type) {
  RefImageLocations locations;
  Database database(database_path);
  for (const Image& image : database.ReadAllImages()) {
    // Images without a pose prior are left out, so the result may hold fewer entries than the
    // database has images; the aligner compares that number with its required minimum.
    if (!database.ExistsPosePrior(image.ImageId())) continue;
    const PosePrior pose_prior = database.ReadPosePrior(image.ImageId());
    // The WGS84 conversion would misread positions stored in another system, so a mismatch throws.
    // When `is_gps` is false the stored system is not examined and the positions are used as they
    // are.
    if (is_gps) {
      THROW_CHECK_EQ(static_cast<int>(pose_prior.coordinate_system),
                     static_cast<int>(PosePrior::CoordinateSystem::WGS84));
    }
    locations.names.push_back(image.Name());
    locations.positions.push_back(pose_prior.position);
  }
  database.Close();
  locations.positions = ConvertAlignmentCoordinates(is_gps, alignment_type, locations.positions);
  return locations;
}

int RunModelAligner(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path database_path;
  fs::path ref_model_path;
  fs::path ref_images_path;
  bool ref_is_gps = true;
  bool merge_image_and_ref_origins = false;
  fs::path transform_path;
  std::string alignment_type = "custom";
  int min_common_images = 3;
  double alignment_max_error = 0.0;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("database_path", &database_path);
  options.AddDefaultOption("ref_model_path", &ref_model_path);
  options.AddDefaultOption("ref_images_path", &ref_images_path);
  options.AddDefaultOption("ref_is_gps", &ref_is_gps);
  options.AddDefaultOption("merge_image_and_ref_origins", &merge_image_and_ref_origins);
  options.AddDefaultOption("transform_path", &transform_path);
  options.AddDefaultOption("alignment_type", &alignment_type);
  options.AddDefaultOption("min_common_images", &min_common_images);
  options.AddDefaultOption("alignment_max_error", &alignment_max_error);
  if (!options.Parse(argc, argv)) return 1;

  StringToLower(&alignment_type);
  const std::vector<std::string> kTypes = {"plane",     "ecef",
                                           "enu",       "enu-plane",
                                           "enu-plane-unscaled", "custom"};
  // The type is checked after lowering, so "ENU" is accepted. Later comparisons rely on this
  // lowered, validated word.
  if (std::find(kTypes.begin(), kTypes.end(), alignment_type) == kTypes.end()) {
    LOG(ERROR) << "Invalid `alignment_type` - supported values are {'plane', 'ecef', 'enu', "
                  "'enu-plane', 'enu-plane-unscaled', 'custom'}";
    return 1;
  }
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  // The default is 0, which means the user has to supply this option.
  if (!(alignment_max_error > 0)) {
    LOG(ERROR) << "You must provide a maximum alignment error > 0";
    return 1;
  }
  const bool is_plane = alignment_type == "plane";
  if (ref_model_path.empty() && database_path.empty() && ref_images_path.empty() && !is_plane) {
    LOG(ERROR) << "One of the following arguments must be specified: --ref_model_path, "
                  "--database_path, --ref_images_path, --alignment_type=plane";
    return 1;
  }

  RefImageLocations ref;
  // Chooses one source of reference positions. A reference model wins over a location file when no
  // database is given. With a database and no location file, the database is used even if a
  // reference model was also given. A location file together with a database is an error, except
  // for the plane type, which can go on without references.
  if (!ref_model_path.empty() && database_path.empty()) {
    Reconstruction ref_model;
    ref_model.Read(ref_model_path.string());
    for (const auto& [image_id, image] : ref_model.Images()) {
      ref.names.push_back(image.Name());
      ref.positions.push_back(image.ProjectionCenter());
    }
  } else if (!ref_images_path.empty() && database_path.empty()) {
    ref = ReadRefImageLocations(ref_images_path.string(), ref_is_gps, alignment_type);
  } else if (!database_path.empty() && ref_images_path.empty()) {
    if (!CheckDatabaseExists(database_path)) return 1;
    ref = ReadPosePriorLocations(database_path.string(), ref_is_gps, alignment_type);
  } else if (!is_plane) {
    LOG(ERROR) << "Use location file or database, not both";
    return 1;
  }
  // Clamping at 0 comes before the cast because a negative minimum would wrap to a huge unsigned
  // value and refuse every input. The plane type needs no references and skips the test.
  if (!is_plane && ref.positions.size() < static_cast<size_t>(std::max(min_common_images, 0))) {
    LOG(ERROR) << "Cannot align with insufficient reference locations.";
    return 1;
  }

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  Sim3d tform;

  if (is_plane) {
    PrintHeading2("Aligning reconstruction to principal plane");
    // A model too small to define a plane is only a warning here, and the command still writes its
    // output. In the other branch a failed alignment ends the command before anything is written.
    if (!AlignReconstructionToPrincipalPlane(&reconstruction, &tform)) {
      LOG(WARNING) << "Fewer than two 3D points span no plane; the model is left as it is.";
    }
  } else {
    PrintHeading2("Aligning reconstruction to " + alignment_type);
    LOG(INFO) << FormatString("=> Using %d reference images", static_cast<int>(ref.names.size()));
    RANSACOptions ransac_options;
    ransac_options.max_error = alignment_max_error;
    if (!AlignReconstructionToLocations(reconstruction, ref.names, ref.positions,
                                        min_common_images, ransac_options, &tform)) {
      LOG(ERROR) << "=> Alignment failed";
      return 1;
    }
    // The alignment call only estimates the transform; the model itself moves here. The distances
    // below must be measured after this step, when image centers and reference positions are in
    // the same frame.
    reconstruction.Transform(tform);

    std::vector<double> errors;
    for (size_t i = 0; i < ref.names.size(); ++i) {
      // Reference names absent from the model are skipped, so the statistics cover the shared
      // images only, including those the estimator may have treated as outliers.
      const Image* image = reconstruction.FindImageWithName(ref.names[i]);
      if (image != nullptr) errors.push_back((image->ProjectionCenter() - ref.positions[i]).norm());
    }
    if (!errors.empty()) {
      LOG(INFO) << FormatString("=> Alignment error: %f (mean), %f (median)", Mean(errors),
                                Percentile(errors, 50));
    }

    // The prefix matches both "enu-plane" and "enu-plane-unscaled"; the last argument tells them
    // apart. Plain "enu" does not match, since its reference positions were already converted to
    // ENU.
    if (StringStartsWith(alignment_type, "enu-plane")) {
      PrintHeading2("Aligning ECEF aligned reconstruction to ENU plane");
      if (!AlignReconstructionToEnuPlane(&reconstruction, &tform,
                                         alignment_type == "enu-plane-unscaled")) {
        LOG(ERROR) << "A model without 3D points has no ENU frame";
        return 1;
      }
    }
  }

  // Shifts the model so that the first reference image found in it lies exactly on its reference
  // position, then stops. If no reference name matches, or there are no references, nothing
  // changes.
  if (merge_image_and_ref_origins) {
    for (size_t i = 0; i < ref.names.size(); ++i) {
      const Image* image = reconstruction.FindImageWithName(ref.names[i]);
      if (image == nullptr) continue;
      const Eigen::Vector3d shift = ref.positions[i] - image->ProjectionCenter();
      LOG(INFO) << "\n Aligning reconstruction's origin with ref origin: "
                << ref.positions[i].transpose() << "\n";
      reconstruction.Transform(Sim3d(1, Eigen::Quaterniond::Identity(), shift));
      // The shift is applied after the earlier transform and has unit scale and no rotation, so
      // the combined transform differs only in its translation: s * R * x + t becomes s * R * x +
      // t + shift. Without this line the written transform would not include the move.
      tform.translation += shift;
      break;
    }
  }

  LOG(INFO) << "=> Alignment succeeded";
  // The model is written only once all steps have finished, so the failures above leave the output
  // path untouched.
  reconstruction.WriteBinary(output_path.string());
  if (!transform_path.empty()) WriteSim3d(tform, transform_path.string());
  return 0;
}

int RunModelAnalyzer(int argc, char** argv) {
  fs::path path;
  fs::path output_path;
  OptionManager options;
  options.AddRequiredOption("path", &path);
  options.AddDefaultOption("output_path", &output_path);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(path.string());

  // Counts triangulated 2D points over registered images only, so a point seen in three registered
  // images adds three observations.
  size_t num_observations = 0;
  for (const image_t image_id : reconstruction.RegImageIds()) {
    num_observations += reconstruction.Image(image_id).NumPoints3D();
  }
  // Averages the stored error per 3D point, so a point with a long track weighs as much as one
  // with a short track. Points without an error are left out of both the sum and the count, and
  // the result is 0 when none has one.
  double error_sum = 0;
  size_t num_errors = 0;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    if (!point3D.HasError()) continue;
    error_sum += point3D.error;
    ++num_errors;
  }
  const double mean_error = num_errors > 0 ? error_sum / static_cast<double>(num_errors) : 0;

  LOG(INFO) << FormatString("Rigs: %d", static_cast<int>(reconstruction.NumRigs()));
  LOG(INFO) << FormatString("Cameras: %d", static_cast<int>(reconstruction.NumCameras()));
  LOG(INFO) << FormatString("Frames: %d", static_cast<int>(reconstruction.NumFrames()));
  LOG(INFO) << FormatString("Registered frames: %d",
                            static_cast<int>(reconstruction.NumRegFrames()));
  LOG(INFO) << FormatString("Images: %d", static_cast<int>(reconstruction.NumImages()));
  LOG(INFO) << FormatString("Registered images: %d",
                            static_cast<int>(reconstruction.NumRegImages()));
  LOG(INFO) << FormatString("Points: %d", static_cast<int>(reconstruction.NumPoints3D()));
  LOG(INFO) << FormatString("Observations: %d", static_cast<int>(num_observations));
  LOG(INFO) << FormatString("Mean track length: %f", reconstruction.ComputeMeanTrackLength());
  LOG(INFO) << FormatString("Mean observations per image: %f",
                            reconstruction.ComputeMeanObservationsPerRegImage());
  LOG(INFO) << FormatString("Mean reprojection error: %fpx", mean_error);

  if (!output_path.empty()) WriteImageReprojectionErrors(reconstruction, output_path.string());
  return 0;
}

int RunModelComparer(int argc, char** argv) {
  fs::path input_path1;
  fs::path input_path2;
  fs::path output_path;
  std::string alignment_error = "reprojection";
  double min_inlier_observations = 0.3;
  double max_reproj_error = 8.0;
  double max_proj_center_error = 0.1;
  OptionManager options;
  options.AddRequiredOption("input_path1", &input_path1);
  options.AddRequiredOption("input_path2", &input_path2);
  options.AddDefaultOption("output_path", &output_path);
  options.AddDefaultOption("alignment_error", &alignment_error);
  options.AddDefaultOption("min_inlier_observations", &min_inlier_observations);
  options.AddDefaultOption("max_reproj_error", &max_reproj_error);
  options.AddDefaultOption("max_proj_center_error", &max_proj_center_error);
  if (!options.Parse(argc, argv)) return 1;

  // The output folder must already exist and is not created here. Testing it before the two models
  // are read avoids doing the whole comparison only to find the result cannot be stored.
  if (!output_path.empty() && !ExistsDir(output_path)) {
    LOG(ERROR) << "Provided output path is not a valid directory";
    return 1;
  }

  Reconstruction reconstruction1;
  reconstruction1.Read(input_path1.string());
  Reconstruction reconstruction2;
  reconstruction2.Read(input_path2.string());

  Sim3d rec2_from_rec1;
  std::vector<ImageAlignmentError> errors;
  if (!CompareReconstructions(reconstruction1, reconstruction2, alignment_error,
                              min_inlier_observations, max_reproj_error, max_proj_center_error,
                              &errors, &rec2_from_rec1)) {
    return 1;
  }

  // Reached only after a successful comparison. The CSV holds one row per common image, while the
  // summary repeats the statistics that were printed to the console.
  if (!output_path.empty()) {
    WriteImageAlignmentErrors(ErrorsCsvPath(output_path.string()), errors);
    WriteTextFile(ErrorsSummaryPath(output_path.string()),
                            [&](std::ostream& file) { PrintComparisonErrors(file, errors); });
  }
  return 0;
}

int RunModelConverter(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  std::string output_type;
  bool skip_distortion = false;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  AddRequired(options, "output_type", &output_type);
  options.AddDefaultOption("skip_distortion", &skip_distortion);
  if (!options.Parse(argc, argv)) return 1;

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());

  const std::string type = Lowered(output_type);
  const std::string output = output_path.string();
  // Stays true for formats whose writers report no refusal, namely bin, txt and ply; for these,
  // problems can only surface as exceptions.
  bool accepted = true;
  if (type == "bin") {
    reconstruction.WriteBinary(output);
  } else if (type == "txt") {
    reconstruction.WriteText(output);
  } else if (type == "nvm") {
    // The file is staged under its final name, and the destination root is the folder containing
    // `output_path`, so out/model.nvm is staged as model.nvm and then moved into out.
    accepted = RunStagedExport(output_path, ParentOrCurrent(output_path), [&](const fs::path& dir) {
      return WriteNVMModel(reconstruction, (dir / FileName(output)).string(), skip_distortion);
    });
  } else if (type == "bundler") {
    // Two files come from one output name: out/scene yields out/scene.bundle.out and
    // out/scene.list.txt. Staging them together means a refused model leaves neither of them.
    accepted = RunStagedExport(output_path, ParentOrCurrent(output_path), [&](const fs::path& dir) {
      return WriteBundlerModel(reconstruction, (dir / (FileName(output) + ".bundle.out")).string(),
                               (dir / (FileName(output) + ".list.txt")).string(),
                               skip_distortion);
    });
  } else if (type == "r3d") {
    // Here `output_path` is itself the destination folder, so staged files keep their relative
    // paths beneath it. The same holds for the cam export.
    accepted = RunStagedExport(output_path, output_path, [&](const fs::path& dir) {
      return WriteRecon3DModel(reconstruction, dir.string(), skip_distortion);
    });
  } else if (type == "cam") {
    accepted = RunStagedExport(output_path, output_path, [&](const fs::path& dir) {
      return WriteCAMModel(reconstruction, dir.string(), skip_distortion);
    });
  } else if (type == "ply") {
    WriteModelPly(reconstruction, output);
  } else if (type == "vrml") {
    std::string stem;
    std::string ext;
    // The extension is removed before the two suffixes are added, so out/scene.wrl gives
    // scene.images.wrl and scene.points3D.wrl in out.
    SplitFileExtension(output, &stem, &ext);
    const std::string stem_name = FileName(stem);
    accepted = RunStagedExport(stem, ParentOrCurrent(stem),
                               [&](const fs::path& dir) {
                                 WriteVRMLModel(reconstruction,
                                                (dir / (stem_name + ".images.wrl")).string(),
                                                (dir / (stem_name + ".points3D.wrl")).string(),
                                                1.0, Eigen::Vector3d(1, 0, 0));
                                 // The VRML writer's outcome is not reported as a value, so the
                                 // callback accepts the export whenever the writer returns
                                 // normally; an exception skips the moves.
                                 return true;
                               });
  } else {
    LOG(ERROR) << "Invalid `output_type`";
    return 1;
  }
  if (!accepted) {
    LOG(ERROR) << "The \"" << type << "\" export refused the model; nothing was written.";
    return 1;
  }
  return 0;
}

int RunModelCropper(int argc, char** argv) {
  Timer timer;
  timer.Start();

  fs::path input_path;
  fs::path output_path;
  std::string boundary;
  fs::path gps_transform_path;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  AddRequired(options, "boundary", &boundary);
  options.AddDefaultOption("gps_transform_path", &gps_transform_path);
  if (!options.Parse(argc, argv)) return 1;

  if (!ExistsDir(input_path)) {
    LOG(ERROR) << "`input_path` is not a directory";
    return 1;
  }
  if (!ExistsDir(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory";
    return 1;
  }
  const std::vector<double> numbers = CSVToVector<double>(boundary);
  // The number of values selects the meaning: six are two box corners, two are a lower and an
  // upper limit passed to the bounds computation. Any other count is refused before the model is
  // loaded.
  if (numbers.size() != 2 && numbers.size() != 6) {
    LOG(ERROR) << "Invalid `boundary` - supported values are 'x1,y1,z1,x2,y2,z2' or 'p1,p2'.";
    return 1;
  }

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  PrintHeading2("Calculating boundary coordinates");
  BoundingBox box;
  if (numbers.size() == 6) {
    Sim3d model_from_ecef;
    // The GPS transform is consulted only for six numbers. With two, the box comes from the
    // model's own points, so a given transform file is not even read.
    const bool use_gps = ReadModelToEcef(gps_transform_path.string(), &model_from_ecef);
    box = BoxFromSixNumbers(numbers, use_gps ? &model_from_ecef : nullptr);
  } else {
    const auto [min_corner, max_corner, centroid] =
        reconstruction.ComputeBoundsAndCentroid(numbers[0], numbers[1], /*use_images=*/false);
    box = {min_corner, max_corner};
  }

  PrintHeading2("Cropping reconstruction");
  reconstruction.Crop(box).WriteBinary(output_path.string());
  // Written after the model, into the same folder, so the box used for cropping stays with its
  // result. The empty suffix gives the plain file names.
  WriteBoundingBoxFiles(output_path.string(), box, "");

  LOG(INFO) << "=> Cropping succeeded";
  timer.PrintMinutes();
  return 0;
}

int RunModelMerger(int, char**) {
  LOG(ERROR) << "model_merger is currently disabled.";
  return 1;
}

int RunModelTransformer(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  fs::path transform_path;
  bool is_inverse = false;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddRequiredOption("transform_path", &transform_path);
  options.AddDefaultOption("is_inverse", &is_inverse);
  if (!options.Parse(argc, argv)) return 1;

  LOG(INFO) << "Reading points input: " << input_path.string();
  Reconstruction reconstruction;
  // The extension is compared without regard to case (".PLY" is a PLY file).
  const bool is_ply = HasFileExtension(Lowered(input_path.string()), ".ply");
  if (is_ply) {
    const std::vector<PlyPoint> points = ReadPly(input_path);
    reconstruction.Points3D().reserve(points.size());
    for (const PlyPoint& point : points) {
      // Points from a PLY file get an empty track, since the file carries positions and colors but
      // no image observations. Coordinates are widened from float to double before they are
      // stored.
      reconstruction.AddPoint3D(Eigen::Vector3f(point.x, point.y, point.z).cast<double>(),
                                Track(),
                                Eigen::Matrix<uint8_t, 3, 1>(point.r, point.g, point.b));
    }
  } else if (ExistsDir(input_path)) {
    reconstruction.Read(input_path.string());
  } else {
    LOG(ERROR) << "Invalid model input; not a PLY file or sparse reconstruction directory.";
    return 1;
  }

  LOG(INFO) << "Reading transform input: " << transform_path.string();
  Sim3d tform = ReadSim3d(transform_path.string());
  // Inverting at this point lets one transform file serve both directions: applying it and later
  // running again with `is_inverse` set undoes the move, up to rounding.
  if (is_inverse) tform = Inverse(tform);

  LOG(INFO) << "Applying transform to recon with " << reconstruction.NumPoints3D() << " points";
  reconstruction.Transform(tform);

  LOG(INFO) << "Writing output: " << output_path.string();
  // The output format follows the input and not the extension of `output_path`: a PLY input is
  // written as PLY, a model folder as a binary model.
  if (is_ply) {
    WriteModelPly(reconstruction, output_path.string());
  } else {
    reconstruction.WriteBinary(output_path.string());
  }
  return 0;
}

int RunModelOrientationAligner(int argc, char** argv) {
  fs::path input_path;
  fs::path output_path;
  std::string method = "IMAGE-ORIENTATION";
  OptionManager options;
  options.AddImageOptions();
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  options.AddDefaultOption("method", &method);
  if (!options.Parse(argc, argv)) return 1;

  // The method word is compared case-insensitively.
  if (Lowered(method) != Lowered("IMAGE-ORIENTATION")) {
    LOG(ERROR) << "Invalid `method` - supported values are 'IMAGE-ORIENTATION'.";
    return 1;
  }

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  PrintHeading1("Aligning Reconstruction");

  const Eigen::Vector3d gravity =
      EstimateGravityFromImageAxes(reconstruction, /*max_axis_distance=*/0.05);
  // Builds the rotation that turns the estimated gravity direction onto the positive y axis, so
  // down in the scene becomes +y in the written model. Rotation about that axis is not constrained
  // by the estimate.
  const Eigen::Quaterniond rotation =
      Eigen::Quaterniond::FromTwoVectors(gravity, Eigen::Vector3d(0, 1, 0));
  LOG(INFO) << "Using the rotation matrix:\n" << rotation.toRotationMatrix();

  // Unit scale and zero translation make this a pure rotation about the model's origin, so
  // distances within the model are kept.
  reconstruction.Transform(Sim3d(1, rotation, Eigen::Vector3d::Zero()));
  LOG(INFO) << "Writing aligned reconstruction...";
  reconstruction.WriteBinary(output_path.string());
  return 0;
}

int RunModelSplitter(int argc, char** argv) {
  Timer timer;
  timer.Start();

  fs::path input_path;
  fs::path output_path;
  std::string split_type;
  std::string split_params;
  fs::path gps_transform_path;
  int num_threads = -1;
  int min_reg_images = 10;
  int min_num_points = 100;
  double overlap_ratio = 0.0;
  double min_area_ratio = 0.0;
  OptionManager options;
  options.AddRequiredOption("input_path", &input_path);
  options.AddRequiredOption("output_path", &output_path);
  AddRequired(options, "split_type", &split_type);
  AddRequired(options, "split_params", &split_params);
  options.AddDefaultOption("gps_transform_path", &gps_transform_path);
  options.AddDefaultOption("num_threads", &num_threads);
  options.AddDefaultOption("min_reg_images", &min_reg_images);
  options.AddDefaultOption("min_num_points", &min_num_points);
  options.AddDefaultOption("overlap_ratio", &overlap_ratio);
  options.AddDefaultOption("min_area_ratio", &min_area_ratio);
  if (!options.Parse(argc, argv)) return 1;

  if (!ExistsDir(input_path)) {
    LOG(ERROR) << "`input_path` is not a directory";
    return 1;
  }
  if (!ExistsDir(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory";
    return 1;
  }
  // A negative ratio would shrink the boxes and leave gaps between neighbours, so it is replaced
  // by 0 with a warning and does not end the command.
  if (overlap_ratio < 0) {
    LOG(WARNING) << "Invalid `overlap_ratio`; resetting to 0";
    overlap_ratio = 0;
  }

  PrintHeading1("Splitting sparse model");
  LOG(INFO) << "=> Using \"" << split_type << "\" split type";

  Reconstruction reconstruction;
  reconstruction.Read(input_path.string());
  Sim3d model_from_ecef;
  const bool use_gps = ReadModelToEcef(gps_transform_path.string(), &model_from_ecef);

  PrintHeading2("Computing bounding boxes");
  const std::string type = Lowered(split_type);
  std::vector<BoundingBox> exact_boxes;
  std::vector<std::string> names;
  if (type == "tiles") {
    if (!ReadTiles(split_params, use_gps ? &model_from_ecef : nullptr, &names, &exact_boxes)) {
      return 1;
    }
  } else if (type == "extent" || type == "parts") {
    // Axes without a given value stay at one part, so a single number splits along x only and two
    // numbers split along x and y.
    int num_parts[3] = {1, 1, 1};
    if (type == "extent") {
      std::vector<double> extent;
      if (!ParseSplitParams(split_params, "a number", &extent)) return 1;
      if (extent.size() > 3) {
        LOG(ERROR) << "Invalid `split_params` - at most 3 sizes (x, y, z) are supported";
        return 1;
      }
      const auto [min_corner, max_corner, centroid] =
          reconstruction.ComputeBoundsAndCentroid(0.0, 1.0, /*use_images=*/false);
      for (size_t dim = 0; dim < extent.size(); ++dim) {
        // With a GPS transform the sizes are taken in ECEF units and scaled to the model: a size
        // of 100 with scale 0.5 becomes 50 model units. Part counts need no such scaling.
        const double size = extent[dim] * (use_gps ? model_from_ecef.scale : 1.0);
        // Refuses zero, negative and NaN sizes, since the size is a divisor in the next step.
        if (!(size > 0)) {
          LOG(ERROR) << "Cannot split with an extent that is not above 0 for dim " << dim;
          return 1;
        }
        // Truncating and adding one gives at least one part and keeps each part below the
        // requested size. A range of 10 with size 4 gives 2 + 1 = 3 parts of about 3.33; a range
        // of 8 also gives 3, not 2. The parts are evenly sized, so the request acts as an upper
        // limit.
        num_parts[dim] = static_cast<int>((max_corner(dim) - min_corner(dim)) / size) + 1;
      }
    } else {
      std::vector<int> parts;
      if (!ParseSplitParams(split_params, "an integer", &parts)) return 1;
      if (parts.size() > 3) {
        LOG(ERROR) << "Invalid `split_params` - at most 3 part counts (x, y, z) are supported";
        return 1;
      }
      for (size_t dim = 0; dim < parts.size(); ++dim) {
        if (parts[dim] < 1) {
          LOG(ERROR) << "Cannot split in less than 1 parts for dim " << dim;
          return 1;
        }
        num_parts[dim] = parts[dim];
      }
    }
    exact_boxes = ComputeSplitBoxes(reconstruction, num_parts[0], num_parts[1], num_parts[2]);
    // Grid parts are named by their position in the box list, starting at 0, which keeps `names`
    // and `exact_boxes` aligned by index.
    for (size_t i = 0; i < exact_boxes.size(); ++i) names.push_back(std::to_string(i));
  } else {
    LOG(ERROR) << "Invalid split type: " << type;
    return 1;
  }

  std::vector<BoundingBox> boxes;
  // The enlarged boxes keep the order of the exact ones, so one index addresses a name, its exact
  // box and its enlarged box. Cropping uses the enlarged box; the exact one is kept for the files
  // written later.
  for (const BoundingBox& box : exact_boxes) boxes.push_back(EnlargeBox(box, overlap_ratio));

  PrintHeading2("Applying split and writing reconstructions");
  LOG(INFO) << FormatString("=> Splitting to %d parts", static_cast<int>(boxes.size()));

  // Handles one part from cropping to writing. It captures by reference and runs on pool threads,
  // so the model, boxes and names must stay alive and unchanged until the pool has finished.
  auto write_split_model = [&](size_t idx) {
    const Reconstruction cropped = reconstruction.Crop(boxes[idx]);
    const auto [min_corner, max_corner, centroid] =
        cropped.ComputeBoundsAndCentroid(0.0, 1.0, /*use_images=*/false);
    // Coverage compares the x-y bounds of the cropped points with the x-y area of the enlarged
    // box, ignoring height. Points spanning 6 by 5 in a 10 by 10 box give 0.30, logged as 30.00%.
    // It measures the bounding rectangle, not how densely it is filled.
    const Eigen::Vector3d box_size = boxes[idx].second - boxes[idx].first;
    const double box_area = box_size.x() * box_size.y();
    // A box without x-y area has no defined coverage; it counts as 0.
    const double area_ratio =
        box_area > 0
            ? (max_corner.x() - min_corner.x()) * (max_corner.y() - min_corner.y()) / box_area
            : 0.0;
    const int num_reg_images = static_cast<int>(cropped.NumRegImages());
    const int num_points = static_cast<int>(cropped.NumPoints3D());
    // All three thresholds must be met, and each is inclusive, so a part with exactly
    // `min_num_points` points passes. A part that misses one is logged and skipped, which does not
    // make the command fail.
    if (area_ratio >= min_area_ratio && num_points >= min_num_points &&
        num_reg_images >= min_reg_images) {
      LOG(INFO) << FormatString(
          "Writing reconstruction %s with %d images, %d points, and %.2f%% area coverage",
          names[idx].c_str(), num_reg_images, num_points, area_ratio * 100);
      const fs::path dir = output_path / names[idx];
      CreateDirIfNotExists(dir);
      cropped.WriteBinary(dir.string());
      WriteBoundingBoxFiles(dir.string(), boxes[idx], "");
      // Both boxes are stored in the part's folder: the unsuffixed files describe the enlarged box
      // used for cropping, the "_exact" files the box before overlap was added. With a ratio of 0
      // they hold the same numbers.
      WriteBoundingBoxFiles(dir.string(), exact_boxes[idx], "_exact");
    } else {
      LOG(INFO) << FormatString(
          "Skipping reconstruction %s with %d images, %d points, and %.2f%% area coverage",
          names[idx].c_str(), num_reg_images, num_points, area_ratio * 100);
    }
  };

  ThreadPool thread_pool(GetEffectiveNumThreads(num_threads));
  // Futures are kept in the same order as the boxes, so an index here also finds the name of the
  // part that failed.
  std::vector<std::future<void>> results;
  results.reserve(boxes.size());
  for (size_t idx = 0; idx < boxes.size(); ++idx) {
    results.push_back(thread_pool.AddTask(write_split_model, idx));
  }
  // The results are collected only after all tasks have ended, so one failing part does not stop
  // the others from being written.
  thread_pool.Wait();

  // A failed sub-model fails the command, naming each one that failed.
  int status = 0;
  for (size_t idx = 0; idx < results.size(); ++idx) {
    try {
      // An exception thrown inside a task is stored in its future and thrown again by get().
      // Catching it per part lets the loop report the remaining failures too, while `status` stays
      // 1 once set.
      results[idx].get();
    } catch (const std::exception& error) {
      LOG(ERROR) << "Failed to write reconstruction " << names[idx] << ": " << error.what();
      status = 1;
    }
  }

  timer.PrintMinutes();
  thread_pool.Stop();
  return status;
}

}  // namespace sfmkit
