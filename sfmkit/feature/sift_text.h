// Reader of SIFT features computed by other tools, one text file per image:
//
//   N 128
//   x y scale orientation d1 ... d128     (N lines, one per feature)
//
// Tokens are separated by spaces (runs of spaces count as one); a token's
// leading number is converted and anything after it ignored. Descriptor
// values lie in [0, 255] and are truncated to bytes. Anything after a line's
// last expected token and lines after the N-th feature are ignored.
#pragma once

#include <filesystem>

#include "sfmkit/feature/types.h"

namespace sfmkit {

// Replaces keypoints (built from x, y, scale, orientation) and descriptors
// (N rows of 128 bytes) with the file's features. Throws on an unopenable
// file, a dimension other than 128, an unparsable or out-of-range number, a
// descriptor value outside [0, 255], a negative scale, and on a short file: a
// header or feature line with too few tokens or fewer feature lines than the
// header announces. The outputs are only changed when the whole file is read.
void ReadSiftFeaturesText(const std::filesystem::path& path, FeatureKeypoints* keypoints,
                          FeatureDescriptors* descriptors);

}  // namespace sfmkit
