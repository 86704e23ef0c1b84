// The camera's own trajectory for the time synchronisation: the poses of
// the chunk's sparse reconstruction paired by image name with the images'
// capture times (camera clock), in time order, with outlying poses masked
// by a leave-one-out test against a smoothed trajectory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/geotagging/timesync/motion.h"
#include "src/geotagging/timesync/types.h"

namespace corvane::geotagging::timesync::sync {

inline constexpr std::string_view kLogTarget = "corvane_lib::geotagging::timesync::sync";

// Fewest timed poses a camera track is built from.
inline constexpr std::size_t kMinPoses = 8;

// One camera pose of the reconstruction.
struct CameraPose {
  std::string image_name;
  std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};  // quaternion w, x, y, z
  motion::Vec3 position{};                               // the reconstruction's frame
};

// One entry per kept pose, in ascending time.
struct CameraTrack {
  std::vector<double> times;  // capture times, s since 1970 of the naive date-time
  std::vector<motion::Vec3> positions;
  std::vector<std::string> names;
  std::vector<std::uint8_t> used;  // 0 for masked poses
  motion::MotionProfile profile;   // over the used poses
  std::uint64_t masked = 0;
};

// The camera track of `images` (one camera's) and the reconstruction's
// `poses`. Images without a capture time, without a pose of their name or
// with a non-finite position are skipped; of equal capture times the first
// image stays. Fails with TooFewPosedImages when fewer than 8 remain.
// `window_base` is the kernel half-width in seconds.
std::expected<CameraTrack, TimeSyncError> mask_trajectory_outliers(
    const std::vector<common::ImageExtractedInformation>& images,
    const std::vector<CameraPose>& poses, double window_base, const SyncOptions& options);

}  // namespace corvane::geotagging::timesync::sync
