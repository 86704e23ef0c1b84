// Commands that fill the feature database with keypoints and descriptors:
// extracted on the GPU from the images of a camera configuration, or imported
// from SIFT text files. Each handler takes the command's own argument vector
// (element 0 the program path) and returns 0 or 1.
#pragma once

namespace sfmkit {

int RunFeatureExtractor(int argc, char** argv);
int RunFeatureImporter(int argc, char** argv);

}  // namespace sfmkit
