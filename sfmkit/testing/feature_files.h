// Fixture files of features for tests: SIFT text files as other tools write
// them (header "N 128", then x y scale orientation and 128 descriptor values
// per line), for the reader and the feature importer to consume.
#pragma once

#include <filesystem>

#include "sfmkit/feature/types.h"

namespace sfmkit {

// Writes the keypoints (as position, ComputeScale and ComputeOrientation)
// and their descriptors (as integers). Positions, scales and orientations are
// written with nine significant digits, so a float position reads back
// exactly. Requires one descriptor row of 128 values per keypoint; throws
// std::runtime_error when the file cannot be written.
void WriteSiftFeaturesTextFile(const std::filesystem::path& path,
                               const FeatureKeypoints& keypoints,
                               const FeatureDescriptors& descriptors);

}  // namespace sfmkit
