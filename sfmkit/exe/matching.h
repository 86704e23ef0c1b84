// Commands that match the features of the database's images: exhaustively,
// in image order, by position priors, by closing triangles of verified
// pairs, and from imported pair or match lists. Each handler takes the
// command's own argument vector (element 0 the program path) and returns 0,
// or 1 when the matching could not be done.
#pragma once

namespace sfmkit {

int RunExhaustiveMatcher(int argc, char** argv);
int RunSequentialMatcher(int argc, char** argv);
int RunSpatialMatcher(int argc, char** argv);
int RunTransitiveMatcher(int argc, char** argv);
int RunMatchesImporter(int argc, char** argv);

}  // namespace sfmkit
