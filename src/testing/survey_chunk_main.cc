// Writes a survey chunk for the terrain command tests:
//
//   corvane_survey_chunk DIR [--slope S] [--checker C] [--no-visibility]
//
// DIR/dense and DIR/chunk.json (survey_chunk.h).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "src/testing/survey_chunk.h"

// Exits with 2 for a wrong command line and 1 when writing throws, so a calling test can tell them
// apart.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: corvane_survey_chunk DIR [--slope S] [--checker C] [--no-visibility]\n");
    return 2;
  }
  corvane::testing::SurveyChunkOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-visibility") {
      // An option that takes a value matches only when another word follows; a trailing --slope
      // therefore ends as an unknown argument.
      options.visibility = false;
    } else if (arg == "--slope" && i + 1 < argc) {
      // The increment consumes the value, so the loop does not read it as an option. Text that is
      // no number gives 0, the default.
      options.ground_slope = std::atof(argv[++i]);
    } else if (arg == "--checker" && i + 1 < argc) {
      options.checker_size = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  try {
    corvane::testing::write_survey_chunk(argv[1], options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
