#include <stdexcept>

#include "sfmkit/hsfm/cluster/cluster_mapper.h"

namespace sfmkit {

std::string RegistrationFailureReasonToString(RegistrationFailureReason reason) {
  switch (reason) {
    case RegistrationFailureReason::NONE:
      return "NONE";
    case RegistrationFailureReason::INSUFFICIENT_VISIBLE_POINTS:
      return "INSUFFICIENT_VISIBLE_POINTS";
    case RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS:
      return "INSUFFICIENT_2D3D_CORRS";
    case RegistrationFailureReason::RANSAC_FAILED:
      return "RANSAC_FAILED";
    case RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC:
      return "INSUFFICIENT_INLIERS_AFTER_RANSAC";
    case RegistrationFailureReason::REFINEMENT_FAILED:
      return "REFINEMENT_FAILED";
    case RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG:
      return "UNKNOWN_SENSOR_FROM_RIG";
  }
  return "UNKNOWN";
}

std::vector<image_t> ClusterMapper::RankNextImages(const Options&) {
  throw std::logic_error("not built yet");
}

FrameRegistrationResult ClusterMapper::RegisterNextFrame(const Options&, image_t) {
  throw std::logic_error("not built yet");
}

FrameRegistrationResult ClusterMapper::RegisterNextRigFrame(const Options&, frame_t) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
