// Measuring and georeferencing a sparse model against ground control points
// (GCPs) and reference image positions, and writing a model that sits in the
// local east-north-up frame of an origin.
//
// Surveyed and reference positions are ENU metres of one origin; triangulated
// positions are in the model's current frame until an alignment brings the
// model into that ENU frame. Residual lines are in-sample and say so. Every
// file written here goes to a temporary sibling first and is renamed into
// place once it is complete, so a failed run leaves no partial file.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/geometry/gcp_reader.h"
#include "sfmkit/geometry/sim3.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// Whether every GCP observation that names an image of the model lies inside
// that image (0 <= x <= width and 0 <= y <= height); false after an error line
// naming the GCP file `path`, the line, the GCP and the image for the first
// one outside. Observations of images the model lacks are left to the
// measurements, which skip them.
bool CheckGcpPixelsInsideImages(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                                const std::string& path);

// rmse, median (element n/2 of the sorted values: the upper middle for an
// even count) and max of a non-empty list of distances.
struct ErrorStatistics {
  double rmse = 0;
  double median = 0;
  double max = 0;
};
ErrorStatistics ComputeErrorStatistics(std::vector<double> errors);

// Aligns the model in place onto the surveyed positions of the usable GCPs
// (surveyed, triangulated, largest angle >= min_triangulation_angle_deg) by
// the closed-form similarity of all pairs. Fewer than 3 usable GCPs or a
// degenerate estimate log an error and return false with the model
// unchanged; on success `sim3` holds the applied transform.
bool GeoreferenceOntoGcps(Reconstruction& reconstruction, const std::vector<Gcp>& gcps,
                          double min_triangulation_angle_deg, Sim3d* sim3);

// Logs the in-sample distance statistics between the surveyed and the
// re-triangulated GCPs, led by `label`; nothing for an empty list.
void ReportGcpResiduals(const std::vector<Gcp>& gcps, const Reconstruction& reconstruction,
                        const std::string& label);

// Distance from each named image found in the model to its reference
// position; names not in the model are skipped. The two lists must be of
// equal length (a failed check otherwise).
std::vector<double> ComputeReferencePositionErrors(
    const Reconstruction& reconstruction, const std::vector<std::string>& ref_image_names,
    const std::vector<Eigen::Vector3d>& ref_positions);

// Logs one summary line of per-GCP errors; nothing for an empty list.
void ReportGcpErrorSummary(const std::string& label, const std::vector<double>& errors);

// Reads the reference positions relative to the origin and, when a robust
// similarity from at least `min_common_images` images is found (inliers
// within `initial_alignment_max_error` metres), applies it to the model.
bool AlignToReferenceImages(Reconstruction& reconstruction, const std::string& ref_images_path,
                            const EnuOrigin& origin, int min_common_images,
                            double initial_alignment_max_error);

// Finite entries of a reprojection error list: their count, root mean
// square and largest value (NaN for both when there is none).
struct ReprojectionSummary {
  size_t num_valid = 0;
  double rmse = 0;
  double max = 0;
};
ReprojectionSummary SummarizeReprojectionErrors(const std::vector<double>& errors_px);

// "%.6f" of the value (a quiet NaN prints "nan").
std::string FormatFixed6(double value);

// Writes a text file whole or not at all: `write` fills a stream on a
// temporary sibling, which replaces `path` once the stream is good. A path
// that is a directory or cannot be opened fails the check "(file).is_open()"
// naming the quoted path; a failed write is an error naming it. Nothing is
// left behind on failure.
void WriteTextFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);

// One image predicted to see a GCP: the projection, the depth of the point
// in the camera frame, how central the projection is (1 at the image centre,
// 0 on and beyond the border; 0 for sphere cameras) and the ranking score
// (centrality, or 1 for sphere cameras, over the distance; 0 at distance 0).
struct GcpVisibleImage {
  std::string image_name;
  double px = 0;
  double py = 0;
  double depth_m = 0;
  double centrality = 0;
  double score = 0;
};

// The images among `image_ids` whose projection of the ENU point lies within
// margin_px of the image ([-margin, size + margin)), in front of the camera
// by more than min_depth_m (not tested for sphere cameras); best score
// first, ties in the order of `image_ids`.
std::vector<GcpVisibleImage> FindGcpVisibleImages(const Reconstruction& reconstruction,
                                                  const std::vector<image_t>& image_ids,
                                                  const Eigen::Vector3d& point, double margin_px,
                                                  double min_depth_m);

// The pinned origin read from `pinned_path` (a file, or a folder holding
// "enu_origin.txt"), or `fallback` when the path is empty. An unreadable pin
// is a failed check.
EnuOrigin LoadPinnedEnuOrigin(const std::string& pinned_path, const EnuOrigin& fallback);

// The ENU pose table: three comment lines, then per registered image its
// name, ENU centre, WGS84 position, camera-from-world quaternion (w first)
// and, when the name has a reference position (the last one listed wins),
// centre minus reference; otherwise the three error fields are empty.
void ExportEnuPoses(const std::string& table_path, const Reconstruction& reconstruction,
                    const EnuOrigin& origin, const std::vector<std::string>& ref_image_names,
                    const std::vector<Eigen::Vector3d>& ref_positions);

// Writes the binary model files and "enu_origin.txt" into the existing
// folder and, for a non-empty table path, the pose table. All files are
// staged first and renamed into place together at the end, so a failure
// (an unopenable table path included) leaves the folder and the table as
// they were.
void SaveEnuReconstruction(const std::string& output_path, const Reconstruction& reconstruction,
                           const EnuOrigin& origin, const std::string& table_path,
                           const std::vector<std::string>& ref_image_names,
                           const std::vector<Eigen::Vector3d>& ref_positions);

}  // namespace sfmkit
