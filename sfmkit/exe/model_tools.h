// Commands that refine a finished sparse model and write it to another
// folder: a global bundle adjustment, point colours from the images, and the
// removal of weak observations and short tracks. Each handler takes the
// command's own argument vector (element 0 the program path) and returns 0
// or 1.
#pragma once

namespace sfmkit {

int RunBundleAdjuster(int argc, char** argv);
int RunColorExtractor(int argc, char** argv);
int RunPointFiltering(int argc, char** argv);

}  // namespace sfmkit
