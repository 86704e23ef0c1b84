// Turns a model of 360-degree panoramas (SPHERE_CAMERA) into a perspective
// model: every registered panorama is rendered as the listed cube faces,
// each face image posed at the panorama's centre and turned by the face's
// rotation, and the model's points are re-projected into the faces.
#pragma once

#include <string>
#include <vector>

#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// Writes the face images into `output_path` and the new model into
// `output_path`/"sparse". Face image ids (and frame ids) are panorama id * 6
// + face id; the face camera and rig take the panorama camera's id. A face
// size of 0 or less means half the panorama's height; `fov` is in degrees.
// Writes nothing when no registered image is a panorama.
void WriteCubicSphereReconstruction(const Reconstruction& reconstruction,
                                    const std::string& output_path,
                                    const std::string& image_path,
                                    const std::vector<int>& face_ids, int face_size,
                                    double fov);

}  // namespace sfmkit
