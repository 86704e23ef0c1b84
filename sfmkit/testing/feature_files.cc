/*
 * Writes SIFT features as text to a temporary file and moves it over the target only after the
 * whole text has been written, so a failed write leaves an earlier file at that path untouched.
 */
#include "sfmkit/testing/feature_files.h"

#include <fstream>
#include <stdexcept>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

void WriteSiftFeaturesTextFile(const std::filesystem::path& path,
                               const FeatureKeypoints& keypoints,
                               const FeatureDescriptors& descriptors) {
  THROW_CHECK_EQ(keypoints.size(), descriptors.rows());
  THROW_CHECK_EQ(descriptors.cols(), 128);
  const std::filesystem::path temp_path = MakeTempPath(path);
  {
    std::ofstream file(temp_path);
    if (!file) throw std::runtime_error("Could not write " + path.string());
    file << keypoints.size() << " 128\n";
    for (size_t i = 0; i < keypoints.size(); ++i) {
      const FeatureKeypoint& kp = keypoints[i];
      file << FormatString("%.9g %.9g %.9g %.9g", kp.x, kp.y, kp.ComputeScale(),
                           kp.ComputeOrientation());
      // Without the cast, an 8-bit value would be streamed as a character.
      for (int j = 0; j < 128; ++j) file << ' ' << static_cast<int>(descriptors(i, j));
      file << '\n';
    }
    // Closing flushes the buffer, so a late error such as a full disk shows in the check below.
    file.close();
    if (!file) {
      std::filesystem::remove(temp_path);
      throw std::runtime_error("Could not write " + path.string());
    }
  }
  ReplaceFileAtomically(path, temp_path);
}

}  // namespace sfmkit
