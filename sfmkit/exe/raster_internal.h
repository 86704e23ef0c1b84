// Shared internals of the raster commands (surface model, orthophoto,
// ground classification): the stage progress reporter every part of a run
// reports through, and the local east-north-up frame that carries UTM grid
// points into the reconstruction's frame.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/gps.h"

namespace sfmkit {

// The stage sequence of one raster command run and its progress lines:
//   QUENDAR: {"raster_type": "dsm", "stage": "dtm", "stage_idx": 3, "num_stages": 10,
//             "progress": 0.4250, "done": 85, "total": 200}
// One line when a stage begins (progress 0), at most one per percentage
// point of progress within the stage, and one when it finishes (1.0000,
// which no line shows before). Every operation holds one mutex, so worker
// threads may report cumulative counts concurrently and lines never
// interleave; progress never goes backwards within a stage.
class RasterStageReporter {
 public:
  // `kind_value` ("dsm", "ortho", "classify_ground") is reported under
  // `kind_key` ("raster_type" or "task"). The texts are constants of the
  // program and are not copied.
  RasterStageReporter(const char* kind_value, std::vector<const char*> stages,
                      const char* kind_key);
  RasterStageReporter(const RasterStageReporter&) = delete;
  RasterStageReporter& operator=(const RasterStageReporter&) = delete;

  // Moves to the next stage with `total` work units (0: a stage without a
  // count). Beginning more stages than the list holds is a precondition
  // failure.
  void BeginStage(uint64_t total);
  // Reports `done` units of the current stage done so far; smaller or equal
  // counts and stages without a total are ignored, counts above the total
  // are taken as the total.
  void Update(uint64_t done);
  void FinishStage();
  // A stage the run does not perform still appears: begun with total 0 and
  // finished at once.
  void SkipStage();

 private:
  void Emit(double progress);

  const char* kind_key_;
  const char* kind_value_;
  const std::vector<const char*> stages_;
  int stage_ = -1;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  double last_progress_ = 0;
  std::mutex mutex_;
};

// The stage lists of the three raster commands, in run order.
const std::vector<const char*>& DsmRasterStages();
const std::vector<const char*>& OrthoRasterStages();
const std::vector<const char*>& ClassifyGroundStages();

// A local east-north-up frame: its origin in ECEF metres and the rotation
// of ECEF offsets into (east, north, up).
struct RasterEnuFrame {
  Eigen::Vector3d origin_ecef = Eigen::Vector3d::Zero();
  Eigen::Matrix3d ecef_to_enu = Eigen::Matrix3d::Identity();
};

// The frame at a WGS84 origin (degrees, metres) on the given ellipsoid.
RasterEnuFrame MakeRasterEnuFrame(const GPSTransform& gps, double latitude, double longitude,
                                  double altitude);

// (easting, northing, height) of a UTM zone (1-60; others fail the
// conversion's precondition) into the frame, exactly through the ellipsoid
// and ECEF; order and count of the points are kept.
std::vector<Eigen::Vector3d> UtmToRasterEnu(const RasterEnuFrame& frame, const GPSTransform& gps,
                                            const std::vector<Eigen::Vector3d>& points, int zone,
                                            bool north);

}  // namespace sfmkit
