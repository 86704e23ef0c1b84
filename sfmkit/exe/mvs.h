// Commands of the dense steps.
#pragma once

namespace sfmkit {

// Fuses the geometric depth and normal maps of a dense workspace into the
// PLY file "--output_path" and its visibility file (the same name + ".vis"),
// written as a pair; with "--cleanup_stereo_maps" the workspace's stereo
// maps are then deleted, unless nothing was fused.
int RunStereoFuser(int argc, char** argv);

}  // namespace sfmkit
