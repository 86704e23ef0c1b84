/*
 * Moves a reconstruction into a local ENU frame, measures how well it fits control points or
 * reference positions, and writes the result to disk. The two alignment functions estimate a
 * similarity transform from matched positions and apply it to the model in place, and only after
 * the estimate has succeeded. The reporting functions reduce lists of distances to a few
 * statistics and log them. Output goes to a temporary sibling first and replaces the target once
 * it is complete, so a failed write leaves the earlier file. The functions share no state; the
 * caller passes the model, the origin and the references along.
 */
#include "sfmkit/georeference/georeference_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <unordered_map>

#include "sfmkit/estimators/alignment.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/geometry/gps_reader.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Opens the temporary sibling of `path` for writing, unless `path` is a
// directory; the caller checks the stream under the final path.
void OpenTemp(const std::string& path, const fs::path& tmp_path, std::ofstream* file) {
  // A stream left closed makes the caller's open check fail at once. Otherwise the whole content
  // would be written before the final replacement ran into the directory.
  if (!ExistsDir(path)) file->open(tmp_path, std::ios::out | std::ios::trunc);
}

// Flushes and closes the stream; a failed write removes the temporary file
// and is an error naming the final path.
void FinishTemp(const std::string& path, const fs::path& tmp_path, std::ofstream* file) {
  // Buffered output can fail as late as here, for instance on a full disk, so the state is read
  // after the flush. Closing can fail too, hence the second test below.
  file->flush();
  const bool good = file->good();
  file->close();
  if (!good || file->fail()) {
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed removal cannot hide the write
    // error reported next.
    fs::remove(tmp_path, ignored);
    THROW_ERROR() << "Failed to write " << std::quoted(path);
  }
}

void WritePoseTable(std::ostream& out, const Reconstruction& reconstruction,
                    const EnuOrigin& origin, const std::vector<std::string>& ref_image_names,
                    const std::vector<Eigen::Vector3d>& ref_positions) {
  // Twelve significant digits leave ten decimals on a latitude such as 46.5, about 0.01 mm on the
  // ground. The stream default of six would leave four decimals, or steps of about 11 m.
  out << std::setprecision(12);
  out << "# Camera poses in the local ENU frame, with the WGS84 coordinate each one maps to.\n";
  out << "# ENU origin (lat, lon, alt): " << origin.ToString() << "\n";
  out << "# filename, enu_east_m, enu_north_m, enu_up_m, "
      << "latitude, longitude, altitude, qw, qx, qy, qz, "
      << "error_east_m, error_north_m, error_up_m\n";
  std::unordered_map<std::string, Eigen::Vector3d> references;
  // Lists of unequal length are cut to the shorter one here, whereas
  // ComputeReferencePositionErrors fails a check. If a name occurs twice, its last position
  // counts.
  const size_t num_refs = std::min(ref_image_names.size(), ref_positions.size());
  for (size_t i = 0; i < num_refs; ++i) references[ref_image_names[i]] = ref_positions[i];
  const GPSTransform gps(GPSTransform::WGS84);
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Image& image = reconstruction.Image(image_id);
    const Eigen::Vector3d center = image.ProjectionCenter();
    const Eigen::Vector3d lla = gps.ECEFToEllipsoid({origin.ToEcefTransform(center)})[0];
    // This rotation takes world axes to camera axes, while the position in the same row is the
    // camera centre in the world. Readers of the table must not treat the two as one
    // camera-to-world pose.
    const Eigen::Quaterniond rotation = image.CamFromWorld().rotation;
    out << image.Name() << ", " << center.x() << ", " << center.y() << ", " << center.z() << ", "
        << lla.x() << ", " << lla.y() << ", " << lla.z() << ", " << rotation.w() << ", "
        << rotation.x() << ", " << rotation.y() << ", " << rotation.z() << ", ";
    const auto it = references.find(image.Name());
    if (it != references.end()) {
      // Model minus reference, so a positive east error means the camera lies east of its
      // reference position.
      const Eigen::Vector3d error = center - it->second;
      out << error.x() << ", " << error.y() << ", " << error.z() << "\n";
    } else {
      // The row already ends in a separator, so these two commas make three empty fields and keep
      // the fourteen columns of the header.
      out << ", , \n";
    }
  }
}

}  // namespace

// Stops at the first pick outside its image and logs where it came from. Both ends of the range
// count as inside: in an image 4000 pixels wide, x = 4000 passes and 4000.5 does not.
bool CheckGcpPixelsInsideImages(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                                const std::string& path) {
  for (const Gcp& gcp : gcps) {
    for (const GcpObservation& observation : gcp.observations) {
      const Image* image = reconstruction.FindImageWithName(observation.image_name);
      // Without an image in the model there is no camera size to compare with, so such a pick does
      // not count against the file.
      if (image == nullptr) continue;
      const Camera& camera = reconstruction.Camera(image->CameraId());
      const Eigen::Vector2d& pixel = observation.pixel;
      // Written so that NaN is outside too.
      if (pixel.x() >= 0 && pixel.x() <= camera.width && pixel.y() >= 0 &&
          pixel.y() <= camera.height) {
        continue;
      }
      LOG(ERROR) << FormatString(
          "GCP file %s line %zu: GCP `%s` pixel (%g, %g) is outside image %s of %d x %d pixels",
          path.c_str(), observation.line_number, gcp.id.c_str(), pixel.x(), pixel.y(),
          observation.image_name.c_str(), static_cast<int>(camera.width),
          static_cast<int>(camera.height));
      return false;
    }
  }
  return true;
}

// Takes its own copy because it sorts. For an even count the median is the upper of the two middle
// values: 1, 2, 3, 4 give a median of 3, an rmse of sqrt(30 / 4) = 2.74 and a maximum of 4. The
// values must be ordered numbers, without NaN, and an empty list fails a check.
ErrorStatistics ComputeErrorStatistics(std::vector<double> errors) {
  THROW_CHECK(!errors.empty());
  std::sort(errors.begin(), errors.end());
  double sum_squares = 0;
  for (const double error : errors) sum_squares += error * error;
  ErrorStatistics stats;
  stats.rmse = std::sqrt(sum_squares / static_cast<double>(errors.size()));
  stats.median = errors[errors.size() / 2];
  stats.max = errors.back();
  return stats;
}

// Triangulates the GCPs in the model's current frame and pairs them with their surveyed ENU
// positions to find the transform. When it returns false, neither the model nor the caller's
// transform has been changed.
bool GeoreferenceOntoGcps(Reconstruction& reconstruction, const std::vector<Gcp>& gcps,
                          double min_triangulation_angle_deg, Sim3d* sim3) {
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(gcps, reconstruction, &diagnostics);
  std::vector<Eigen::Vector3d> src;
  std::vector<Eigen::Vector3d> tgt;
  for (size_t i = 0; i < gcps.size(); ++i) {
    // The diagnostics are read by the same index as the GCPs, so both lists must keep one order.
    // An angle equal to the minimum is accepted.
    if (!gcps[i].has_world || !diagnostics[i].triangulated ||
        min_triangulation_angle_deg > diagnostics[i].max_angle_deg) {
      continue;
    }
    src.push_back(diagnostics[i].xyz);
    tgt.push_back(gcps[i].enu);
  }
  // A similarity has seven unknowns: three for rotation, three for translation and one for scale.
  // Two points give six equations and three give nine. Three points on one line still leave the
  // rotation about that line open.
  if (src.size() < 3) {
    LOG(ERROR) << FormatString(
        "=> Only %zu usable GCPs (need >= 3) to georeference the reconstruction onto the GCPs",
        src.size());
    return false;
  }
  Matrix3x4d matrix;
  if (!EstimateSim3d(src, tgt, &matrix)) {
    LOG(ERROR) << "=> Sim3 alignment of reconstruction to GCPs failed";
    return false;
  }
  const Sim3d transform = Sim3d::FromMatrix3x4(matrix);
  // Handed out so that the caller can apply the same move to data kept outside the model; null
  // means it is not wanted.
  if (sim3 != nullptr) *sim3 = transform;
  reconstruction.Transform(transform);
  LOG(INFO) << FormatString("=> Georeferenced reconstruction onto %zu GCPs (Sim3 scale=%f)",
                            src.size(), transform.scale);
  return true;
}

// Measures the model as it stands, so call it after the alignment. No minimum angle applies here,
// and the count can therefore exceed the number of GCPs that GeoreferenceOntoGcps used.
void ReportGcpResiduals(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                        const std::string& label) {
  if (gcps.empty()) return;
  std::vector<GcpDiagnostics> diagnostics;
  ComputeBundleAdjustmentDiagnostics(gcps, reconstruction, &diagnostics);
  std::vector<double> residuals;
  for (size_t i = 0; i < gcps.size(); ++i) {
    if (gcps[i].has_world && diagnostics[i].triangulated) {
      residuals.push_back((diagnostics[i].xyz - gcps[i].enu).norm());
    }
  }
  // ComputeErrorStatistics rejects an empty list, so this case has to end here with a message of
  // its own.
  if (residuals.empty()) {
    LOG(INFO) << FormatString("=> %s: no GCP residuals could be measured (none triangulated)",
                              label.c_str());
    return;
  }
  const ErrorStatistics stats = ComputeErrorStatistics(residuals);
  LOG(INFO) << FormatString(
      "=> %s (IN-SAMPLE, not an accuracy estimate): rmse=%.4f m  median=%.4f m  max=%.4f m  "
      "(n=%zu)",
      label.c_str(), stats.rmse, stats.median, stats.max, residuals.size());
}

// The errors follow the order of the references, but images missing from the model leave no gap.
// Five references with two unknown names give three errors, so an index into the result is not an
// index into the names.
std::vector<double> ComputeReferencePositionErrors(
    const Reconstruction& reconstruction, const std::vector<std::string>& ref_image_names,
    const std::vector<Eigen::Vector3d>& ref_positions) {
  THROW_CHECK_EQ(ref_image_names.size(), ref_positions.size());
  std::vector<double> errors;
  for (size_t i = 0; i < ref_image_names.size(); ++i) {
    const Image* image = reconstruction.FindImageWithName(ref_image_names[i]);
    if (image == nullptr) continue;
    errors.push_back((image->ProjectionCenter() - ref_positions[i]).norm());
  }
  return errors;
}

void ReportGcpErrorSummary(const std::string& label, const std::vector<double>& errors) {
  // Silent on an empty list, unlike ReportGcpResiduals, which logs that nothing could be measured.
  if (errors.empty()) return;
  const ErrorStatistics stats = ComputeErrorStatistics(errors);
  LOG(INFO) << FormatString(
      "=> GCP error summary (%s): rmse=%.4f m  median=%.4f m  max=%.4f m  (n=%zu)", label.c_str(),
      stats.rmse, stats.median, stats.max, errors.size());
}

bool AlignToReferenceImages(Reconstruction& reconstruction, const std::string& ref_images_path,
                            const EnuOrigin& origin, int min_common_images,
                            double initial_alignment_max_error) {
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> covariances;
  ReadGpsReferenceEnu(ref_images_path, origin, &names, &positions, &covariances);
  LOG(INFO) << FormatString("=> Loaded %zu reference image positions", names.size());
  // The other settings keep their defaults: inlier ratio 0.1, confidence
  // 0.99, trial multiplier 3, unbounded trials, no reseeding, one thread.
  RANSACOptions ransac;
  // A distance between camera centre and reference position, in metres as the references are. It
  // decides which images count as inliers of the alignment.
  ransac.max_error = initial_alignment_max_error;
  Sim3d tgt_from_src;
  if (!AlignReconstructionToLocations(reconstruction, names, positions, min_common_images, ransac,
                                      &tgt_from_src)) {
    return false;
  }
  reconstruction.Transform(tgt_from_src);
  return true;
}

// Entries that are infinite or NaN are skipped and not counted: 3, 4 and infinity give two valid
// errors, an rmse of sqrt(25 / 2) = 3.54 and a maximum of 4.
ReprojectionSummary SummarizeReprojectionErrors(const std::vector<double>& errors_px) {
  ReprojectionSummary summary;
  double sum_squares = 0;
  double max = -std::numeric_limits<double>::infinity();
  for (const double error : errors_px) {
    if (!std::isfinite(error)) continue;
    ++summary.num_valid;
    sum_squares += error * error;
    max = std::max(max, error);
  }
  if (summary.num_valid == 0) {
    // With nothing valid, a zero would read as a perfect fit, so both figures become NaN and
    // num_valid stays 0.
    summary.rmse = std::numeric_limits<double>::quiet_NaN();
    summary.max = std::numeric_limits<double>::quiet_NaN();
  } else {
    summary.rmse = std::sqrt(sum_squares / static_cast<double>(summary.num_valid));
    summary.max = max;
  }
  return summary;
}

// Projects the point into each given image and ranks the hits by how central and how near they
// are. In a 4000 x 3000 image, a hit at (3000, 1500) is half way to the edge, so its centrality is
// 0.5; at a distance of 20 m the score is 0.5 / 20 = 0.025.
std::vector<GcpVisibleImage> FindGcpVisibleImages(const Reconstruction& reconstruction,
                                                  const std::vector<image_t>& image_ids,
                                                  const Eigen::Vector3d& point, double margin_px,
                                                  double min_depth_m) {
  std::vector<GcpVisibleImage> visible;
  for (const image_t image_id : image_ids) {
    const Image& image = reconstruction.Image(image_id);
    const Camera& camera = reconstruction.Camera(image.CameraId());
    const Eigen::Vector3d p = image.CamFromWorld() * point;
    const bool sphere = camera.model_id == CameraModelId::kSphereCamera;
    // A sphere camera also sees what lies behind it, so depth rules out other cameras only. The
    // negated comparison drops a NaN depth as well.
    if (!sphere && !(p.z() > min_depth_m)) continue;
    const std::optional<Eigen::Vector2d> xy = image.ProjectPoint(point);
    if (!xy.has_value()) continue;
    const double width = static_cast<double>(camera.width);
    const double height = static_cast<double>(camera.height);
    const double px = xy->x();
    const double py = xy->y();
    // The margin widens the image on all sides: with 10 pixels on a width of 4000, x may run from
    // -10 up to but not including 4010.
    if (!(px >= -margin_px && px < width + margin_px && py >= -margin_px &&
          py < height + margin_px)) {
      continue;
    }
    // The straight distance to the point, which is used for the score. The reported depth_m is the
    // share along the viewing axis and can be negative for a sphere camera.
    const double d = p.norm();
    GcpVisibleImage entry;
    entry.image_name = image.Name();
    entry.px = px;
    entry.py = py;
    entry.depth_m = p.z();
    if (sphere) {
      entry.centrality = 0;
      // A sphere image has no preferred centre, so nearness alone counts. At 20 m it scores 0.05,
      // which another camera reaches only with the point exactly at its image centre.
      entry.score = d > 0 ? 1 / d : 0;
    } else {
      const double cx = width / 2;
      const double cy = height / 2;
      const double ex = std::abs(px - cx) / std::max(cx, 1.0);
      const double ey = std::abs(py - cy) / std::max(cy, 1.0);
      // A hit in the margin lies beyond the edge, where the offset exceeds 1. The clamp turns that
      // into 0, so the image is still listed but with the lowest score.
      entry.centrality = std::max(0.0, 1 - std::max(ex, ey));
      entry.score = d > 0 ? entry.centrality / d : 0;
    }
    visible.push_back(entry);
  }
  // Equal scores, such as the zeros of margin hits, keep the order of image_ids, which makes the
  // result repeatable.
  std::stable_sort(
      visible.begin(), visible.end(),
      [](const GcpVisibleImage& a, const GcpVisibleImage& b) { return a.score > b.score; });
  return visible;
}

// Always six decimals, so 0.5 becomes "0.500000" and values below half a millionth show as zero.
std::string FormatFixed6(double value) { return FormatString("%.6f", value); }

namespace {

// Runs `write` on the open temporary stream and puts the file in place;
// any failure removes the temporary file.
void WriteAndReplace(const std::string& path, const fs::path& tmp_path, std::ofstream* file,
                     const std::function<void(std::ostream&)>& write) {
  try {
    write(*file);
  } catch (...) {
    // Closed before the removal because some platforms refuse to delete an open file. The original
    // exception then goes on to the caller.
    file->close();
    std::error_code ignored;
    fs::remove(tmp_path, ignored);
    throw;
  }
  // Must come before the replacement: the data has to be flushed, checked and closed before the
  // file takes the final name.
  FinishTemp(path, tmp_path, file);
  ReplaceFileAtomically(path, tmp_path);
}

}  // namespace

// The callback only fills a stream and may throw; the target is not touched until it has returned.
// It is not called at all when the temporary file cannot be opened.
void WriteTextFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write) {
  const fs::path tmp_path = MakeTempPath(path);
  std::ofstream out;
  OpenTemp(path, tmp_path, &out);
  THROW_CHECK_FILE_OPEN(out, std::quoted(path));
  WriteAndReplace(path, tmp_path, &out, write);
}

EnuOrigin LoadPinnedEnuOrigin(const std::string& pinned_path, const EnuOrigin& fallback) {
  if (pinned_path.empty()) return fallback;
  const std::optional<EnuOrigin> loaded = ReadEnuOrigin(pinned_path);
  // A path that was given but cannot be read is an error. Using the fallback instead would put the
  // results in another frame than the one asked for.
  THROW_CHECK(loaded.has_value()) << "Failed to read the ENU origin from " << pinned_path;
  LOG(INFO) << "=> Using pinned ENU origin (lat, lon, alt): " << loaded->ToString();
  return *loaded;
}

void ExportEnuPoses(const std::string& table_path, const Reconstruction& reconstruction,
                    const EnuOrigin& origin, const std::vector<std::string>& ref_image_names,
                    const std::vector<Eigen::Vector3d>& ref_positions) {
  const fs::path tmp_path = MakeTempPath(table_path);
  std::ofstream file;
  OpenTemp(table_path, tmp_path, &file);
  THROW_CHECK_FILE_OPEN(file, std::quoted(table_path));
  WriteAndReplace(table_path, tmp_path, &file, [&](std::ostream& out) {
    WritePoseTable(out, reconstruction, origin, ref_image_names, ref_positions);
  });
  LOG(INFO) << FormatString("=> Exported ENU/WGS84 poses for %d images to: %s",
                            static_cast<int>(reconstruction.RegImageIds().size()),
                            table_path.c_str());
}

// Saves the model, its origin and, if a path is given, the pose table as one step as far as
// possible. Everything is written under temporary names first, and the moves into place come last.
void SaveEnuReconstruction(const std::string& output_path, const Reconstruction& reconstruction,
                           const EnuOrigin& origin, const std::string& table_path,
                           const std::vector<std::string>& ref_image_names,
                           const std::vector<Eigen::Vector3d>& ref_positions) {
  // An empty path stands for "no table" in the clean-up below.
  const fs::path table_tmp = table_path.empty() ? fs::path() : MakeTempPath(table_path);
  const auto clean_up = [&] {
    std::error_code ignored;
    if (!table_tmp.empty()) fs::remove(table_tmp, ignored);
  };
  try {
    // The table first: an unopenable table path must stop the export before
    // anything in the output folder changes.
    if (!table_path.empty()) {
      // The stream lives in this block, so an exception closes it before the handler removes the
      // temporary file.
      std::ofstream file;
      OpenTemp(table_path, table_tmp, &file);
      THROW_CHECK_FILE_OPEN(file, std::quoted(table_path));
      WritePoseTable(file, reconstruction, origin, ref_image_names, ref_positions);
      FinishTemp(table_path, table_tmp, &file);
    }
    const StagingFolder staging(output_path, "enu_export");
    reconstruction.WriteBinary(staging.path().string());
    // Stored beside the model because its ENU coordinates cannot be turned back into WGS84 without
    // this origin.
    origin.WriteEnuOrigin((staging.path() / "enu_origin.txt").string());
    staging.Commit();
    // Placed after the commit, so a failure while staging leaves the earlier table as it was. The
    // new table is already complete under its temporary name and needs only this replacement.
    if (!table_path.empty()) ReplaceFileAtomically(table_path, table_tmp);
  } catch (...) {
    clean_up();
    throw;
  }
  LOG(INFO) << FormatString("=> Saved ENU reconstruction to: %s (origin %s, see %s)",
                            output_path.c_str(), origin.ToString().c_str(), "enu_origin.txt");
  if (!table_path.empty()) {
    LOG(INFO) << FormatString("=> Exported ENU/WGS84 poses for %d images to: %s",
                              static_cast<int>(reconstruction.RegImageIds().size()),
                              table_path.c_str());
  }
}

}  // namespace sfmkit
