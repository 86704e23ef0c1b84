// Writes generalized_relative_pose_start.h, the start of the six-point rig
// relative pose solver's homotopy, to standard output.
//
// Regenerate with:
//   generalized_relative_pose_start > sfmkit/estimators/generalized_relative_pose_start.h
#include <cstdio>
#include <string>

#include "sfmkit/estimators/generalized_relative_pose.h"

int main() {
  const std::string text = sfmkit::internal::GenerateSixPointStartHeader();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
