// Commands of the dense steps.
#pragma once

namespace sfmkit {

// Computes the photometric and then the geometric depth and normal maps of
// every reference image of "--workspace_path"'s problem configuration
// ("--config_path", default stereo/patch-match.cfg) with the
// "PatchMatchStereo." options; only the ".geometric.bin" maps remain unless
// the clean-up options say otherwise. Invalid options fail with "Invalid
// patch match options." before anything is read.
int RunPatchMatchStereo(int argc, char** argv);

// Fuses the geometric depth and normal maps of a dense workspace into the
// PLY file "--output_path" and its visibility file (the same name + ".vis"),
// written as a pair; with "--cleanup_stereo_maps" the workspace's stereo
// maps are then deleted, unless nothing was fused.
int RunStereoFuser(int argc, char** argv);

}  // namespace sfmkit
