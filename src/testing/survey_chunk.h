// Test chunks of a synthetic aerial survey for the terrain commands: the
// survey (sfmkit/testing/synthetic_survey.h) written as a chunk's dense
// workspace, DIR/dense with its images, undistorted model and dense cloud
// (with or without the visibility sidecar), and DIR/chunk.json, a chunk
// record that is georeferenced and densified in that workspace, with its
// ENU origin. Linked by tests and their helper program only.
#pragma once

#include <filesystem>

#include "src/common/project_chunk.h"

namespace corvane::testing {

struct SurveyChunkOptions {
  double ground_slope = 0;   // rise per metre eastward
  double checker_size = 0;   // a checkerboard ground of squares this wide; 0: random
  bool visibility = true;    // keep DIR/dense/dense.ply.vis
};

// Writes the survey chunk into `folder` (created when missing) and answers
// its record. Throws std::runtime_error when a file cannot be written.
common::ProjectChunk write_survey_chunk(const std::filesystem::path& folder,
                                        const SurveyChunkOptions& options);

}  // namespace corvane::testing
