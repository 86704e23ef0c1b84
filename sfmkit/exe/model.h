// Commands that read a sparse model and analyse, compare, convert, crop,
// transform, orient or split it. Each handler takes the command's own
// argument vector (element 0 the program path) and returns 0 or 1.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/sim3.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

int RunModelAligner(int argc, char** argv);
int RunModelAnalyzer(int argc, char** argv);
int RunModelComparer(int argc, char** argv);
int RunModelConverter(int argc, char** argv);
int RunModelCropper(int argc, char** argv);
int RunModelMerger(int argc, char** argv);
int RunModelTransformer(int argc, char** argv);
int RunModelOrientationAligner(int argc, char** argv);
int RunModelSplitter(int argc, char** argv);

// Reference positions of images: names and positions, entry by entry.
struct RefImageLocations {
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> positions;
};

// GPS positions (degrees, degrees, metres) to ENU around the first position
// for the type "enu", to ECEF for every other type; other positions as they
// are.
std::vector<Eigen::Vector3d> ConvertAlignmentCoordinates(
    bool is_gps, const std::string& alignment_type, const std::vector<Eigen::Vector3d>& positions);

// Lines "<name> <x> <y> <z>" of a text file, converted as above.
RefImageLocations ReadRefImageLocations(const std::string& path, bool is_gps,
                                        const std::string& alignment_type);

// The position priors of the database's images in image order, converted as
// above; with `is_gps` every prior must be WGS84.
RefImageLocations ReadPosePriorLocations(const std::string& database_path, bool is_gps,
                                         const std::string& alignment_type);

// An axis-aligned box: (minimum corner, maximum corner).
using BoundingBox = std::pair<Eigen::Vector3d, Eigen::Vector3d>;

// The box with its corners ordered per axis (componentwise min and max).
BoundingBox OrderBoxCorners(const Eigen::Vector3d& corner1, const Eigen::Vector3d& corner2);

// Model point of a GPS position (degrees, degrees, metres) under
// model_from_ecef: x and y of the mapped ECEF position at altitude 0, z the
// altitude times the transform's scale.
Eigen::Vector3d GpsToModelPoint(const Sim3d& model_from_ecef, double lat, double lon,
                                double alt);

// Writes "bbox_aligned<suffix>.txt" (min and max corner) and
// "bbox_oriented<suffix>.txt" (centre, identity axes, extent) into `dir`,
// each whole or not at all.
void WriteBoundingBoxFiles(const std::string& dir, const BoundingBox& box,
                           const std::string& suffix);

// The nx * ny * nz cells of the box of all 3D points, z outermost and x
// innermost.
std::vector<BoundingBox> ComputeSplitBoxes(const Reconstruction& reconstruction, int nx, int ny,
                                           int nz);

// The box grown along each axis by its size times `overlap_ratio` on both
// sides.
BoundingBox EnlargeBox(const BoundingBox& box, double overlap_ratio);

// Arithmetic mean; the values must not be empty.
double Mean(const std::vector<double>& values);

// Min, Max, Mean, Median, P90 and P99, one labelled line each, or one line
// saying that the list is empty.
void PrintErrorStatistics(std::ostream& stream, const std::vector<double>& values);

// Pose differences of one image registered in two models.
struct ImageAlignmentError {
  std::string image_name;
  double rotation_error_deg = 0;
  double proj_center_error = 0;
};

// The rotation and the projection-centre statistics of the records.
void PrintComparisonErrors(std::ostream& stream, const std::vector<ImageAlignmentError>& errors);

// "errors.csv": two comment lines, then "<rotation>, <centre>" per record.
void WriteImageAlignmentErrors(const std::string& path,
                               const std::vector<ImageAlignmentError>& errors);

// Aligns model 1 onto model 2 ("reprojection" or "proj_center" fit, compared
// exactly), logs the counts and the transform, and computes the pose errors of
// the images registered in both. False for an unknown kind or a failed fit.
bool CompareReconstructions(const Reconstruction& reconstruction1,
                            const Reconstruction& reconstruction2,
                            const std::string& alignment_error, double min_inlier_observations,
                            double max_reproj_error, double max_proj_center_error,
                            std::vector<ImageAlignmentError>* errors, Sim3d* rec2_from_rec1);

std::string ErrorsCsvPath(const std::string& dir);
std::string ErrorsSummaryPath(const std::string& dir);

// Writes the per-image reprojection-error file of model_analyzer.
void WriteImageReprojectionErrors(const Reconstruction& reconstruction, const std::string& path);

}  // namespace sfmkit
