// The Delaunay meshing command.
#pragma once

namespace sfmkit {

// Meshes a dense workspace's fused cloud ("--input_type" dense, the
// default: "<input_path>/<pointcloud_name>.ply" and its ".vis" file with the
// workspace's "sparse" model) or a sparse model folder ("sparse") and writes
// the surface as binary PLY to "--output_path", which must end in ".ply".
// Returns 1, writing nothing, when the options do not parse or the long-edge
// filter left no face ("The graph cut separated no surface"); meshing
// failures are raised.
int RunDelaunayMesher(int argc, char** argv);

}  // namespace sfmkit
