// Exports of a reconstruction in the layouts of other tools: NVM, per-image
// CAM files, the Recon3D folder, Bundler, a binary PLY point cloud and VRML
// scenes of the cameras and the points.
//
// Only registered images are written, in registered-image order; an image's
// position in that list is its index in the point records. Writers that
// return bool give false (after a warning) for a camera model the format
// cannot express; with `skip_distortion` every model is written without
// distortion.
#pragma once

#include <string>

#include <Eigen/Core>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

bool WriteNVMModel(const Reconstruction& reconstruction, const std::string& path,
                   bool skip_distortion);

// One "<name without extension>.cam" file per image under `path`.
bool WriteCAMModel(const Reconstruction& reconstruction, const std::string& path,
                   bool skip_distortion);

// `path`/Recon/{synth_0.out, urd-images.txt, imagemap_0.txt}.
bool WriteRecon3DModel(const Reconstruction& reconstruction, const std::string& path,
                       bool skip_distortion);

// The bundle file and the list of image names.
bool WriteBundlerModel(const Reconstruction& reconstruction, const std::string& path,
                       const std::string& list_path, bool skip_distortion);

// Points with colours as binary little-endian PLY.
void WriteModelPly(const Reconstruction& reconstruction, const std::string& path);

// Camera frustums of posed images, scaled by `image_scale`, and the points.
void WriteVRMLModel(const Reconstruction& reconstruction, const std::string& images_path,
                    const std::string& points_path, double image_scale,
                    const Eigen::Vector3d& image_rgb);

}  // namespace sfmkit
