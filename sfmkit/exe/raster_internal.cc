/*
 * Turns stage and work counts into the log lines of a raster run, and UTM points into local
 * east-north-up coordinates. A command hands a stage list to the reporter, then begins and
 * finishes the stages in list order while workers call Update. The counters change only under the
 * mutex, and Emit formats them with the lock already held by its caller. For points, the frame's
 * origin and rotation are computed once and then applied to each batch.
 */
#include "sfmkit/exe/raster_internal.h"

#include <algorithm>
#include <utility>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

RasterStageReporter::RasterStageReporter(const char* kind_value, std::vector<const char*> stages,
                                         const char* kind_key)
    : kind_key_(kind_key), kind_value_(kind_value), stages_(std::move(stages)) {}

void RasterStageReporter::BeginStage(uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  // stage_ starts at -1, so the first call selects entry 0. The check comes before Emit uses the
  // index on the list.
  stage_ += 1;
  THROW_CHECK(stage_ < static_cast<int>(stages_.size()));
  total_ = total;
  done_ = 0;
  Emit(0.0);
}

void RasterStageReporter::Update(uint64_t done) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done <= done_ || total_ == 0) return;
  done_ = std::min(done, total_);
  const double progress = static_cast<double>(done_) / static_cast<double>(total_);
  // A progress of 1 is stored but not printed, which leaves that line to FinishStage. The distance
  // is taken from the last printed line, so with a total of 200 a jump from 10 to 50 units prints
  // one line, not twenty.
  if (progress < 1 && progress - last_progress_ >= 0.01) Emit(progress);
}

void RasterStageReporter::FinishStage() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = total_;
  Emit(1.0);
}

void RasterStageReporter::SkipStage() {
  // Both calls lock the non-recursive mutex themselves, so it must not be held here.
  BeginStage(0);
  FinishStage();
}

void RasterStageReporter::Emit(double progress) {
  last_progress_ = progress;
  // 1.0000 is kept for a finished stage.
  const double printed = progress >= 1 ? 1.0 : std::min(progress, 0.9999);
  LOG(INFO) << FormatString(
      "QUENDAR: {\"%s\": \"%s\", \"stage\": \"%s\", \"stage_idx\": %d, \"num_stages\": %d, "
      "\"progress\": %.4f, \"done\": %llu, \"total\": %llu}",
      kind_key_, kind_value_, stages_[stage_], stage_ + 1, static_cast<int>(stages_.size()),
      printed, static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_));
}

const std::vector<const char*>& DsmRasterStages() {
  static const std::vector<const char*> stages = {
      "load",         "filter",     "dtm",       "rasterize", "edge_extract",
      "edge_views",   "edge_snap",  "edge_fit",  "edge_rewrite", "colored_map"};
  return stages;
}

const std::vector<const char*>& OrthoRasterStages() {
  static const std::vector<const char*> stages = {"load",         "dsm_scan",    "index",
                                                  "color_sample", "color_solve", "orthorectify"};
  return stages;
}

const std::vector<const char*>& ClassifyGroundStages() {
  static const std::vector<const char*> stages = {"load", "csf", "classify", "write"};
  return stages;
}

RasterEnuFrame MakeRasterEnuFrame(const GPSTransform& gps, double latitude, double longitude,
                                  double altitude) {
  RasterEnuFrame frame;
  frame.origin_ecef = gps.EllipsoidToECEF({Eigen::Vector3d(latitude, longitude, altitude)})[0];
  frame.ecef_to_enu = EcefToEnuRotation(latitude, longitude);
  return frame;
}

std::vector<Eigen::Vector3d> UtmToRasterEnu(const RasterEnuFrame& frame, const GPSTransform& gps,
                                            const std::vector<Eigen::Vector3d>& points, int zone,
                                            bool north) {
  const std::vector<Eigen::Vector3d> ecef =
      gps.EllipsoidToECEF(gps.UTMToEllipsoid(points, zone, north));
  std::vector<Eigen::Vector3d> enu(ecef.size(), Eigen::Vector3d::Zero());
  for (size_t i = 0; i < ecef.size(); ++i) {
    // The origin is subtracted first because the rotation applies to offsets, not to positions.
    enu[i] = frame.ecef_to_enu * (ecef[i] - frame.origin_ecef);
  }
  return enu;
}

}  // namespace sfmkit
