// Helpers shared by the model file readers and writers.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <unordered_map>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// For models without rig and frame files: one rig per camera (rig id =
// camera id, the camera its reference sensor) ...
void CreateOneRigPerCamera(Reconstruction& reconstruction);
// ... and one posed frame per image (frame id = image id, rig id = camera id).
void CreateFramePerImage(const Image& image, const Rigid3d& cam_from_world,
                         Reconstruction& reconstruction);
// Image id -> the frame that holds it; an image claimed twice fails.
std::unordered_map<image_t, Frame*> ImageToFrameMap(Reconstruction& reconstruction);

// Writes a file whole or not at all: `write` fills a stream on the ".tmp"
// sibling, which then replaces `path`. A file that cannot be opened fails
// the open check; a stream that went bad (e.g. a full disk) fails with an
// error naming the path and leaves any earlier file in place.
void WriteFileAtomically(const std::filesystem::path& path, bool binary,
                         const std::function<void(std::ostream&)>& write);

}  // namespace sfmkit
