// Commands that georeference a sparse model: a refinement against per-image
// GPS reference positions (optionally joined by ground control points, GCPs),
// a registration onto surveyed GCPs inside one bundle adjustment, per-GCP
// error and triangulation reports, and the images predicted to see each
// target GCP. Each handler takes the command's own argument vector (element 0
// the program path) and returns 0 or 1; reports and models are written whole
// or not at all.
#pragma once

namespace sfmkit {

int RunGeoModelRefiner(int argc, char** argv);
int RunGcpGeoregistration(int argc, char** argv);
int RunGcpErrorEstimation(int argc, char** argv);
int RunGcpTriangulationReport(int argc, char** argv);
int RunGcpVisibilityFilter(int argc, char** argv);

}  // namespace sfmkit
