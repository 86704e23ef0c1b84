// The "dorvik_mapper" command: the hierarchical mapper from a feature
// database to binary model files.
//
//   quendar dorvik_mapper --database_path DB --image_path IMAGES
//                         --output_path FOLDER [--<option> <value> ...]
//
// Every option is the bare name of a mapper setting followed by its value.
// With --ref_images_path, the GPS reference positions of that file are first
// written into the database's pose priors as CARTESIAN priors in a local ENU
// frame (pinned by --enu_origin_path, else at the positions' centre). The
// model files (and "enu_origin.txt" when the priors carry an origin) appear
// in the output folder only once all of them are written; a run that ships
// no model leaves the folder as it was. Returns 0 when a model was written,
// 1 otherwise.
#pragma once

#include <cstddef>
#include <string>

#include "sfmkit/geometry/enu_frame.h"

namespace sfmkit {

int RunHierarchicalMapper(int argc, char** argv);

// Writes the reference positions of `ref_images_path` (one line "name lat lon
// alt std_e std_n std_u" per image) into the pose priors of the database's
// images of those names, in one transaction, as CARTESIAN positions and
// covariances in the origin's ENU frame; names the database lacks are skipped
// with a warning. Returns the number of priors written (a name listed twice
// counts twice, the later line winning).
size_t LoadGpsReferenceIntoPosePriors(const std::string& ref_images_path,
                                      const std::string& database_path, const EnuOrigin& origin);

}  // namespace sfmkit
