// Helpers shared by the model file readers and writers.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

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
// The frame of `image_to_frame` that holds the image being read. An image
// that no frame holds fails with std::out_of_range naming the image; an
// image whose camera has no known pose in the frame's rig (so that its pose
// cannot be formed) fails naming the image, the rig and the sensor.
Frame* FrameOfImage(const std::unordered_map<image_t, Frame*>& image_to_frame,
                    const Image& image);
// Fails unless every element of the track names an image of the model and
// one of its 2D points: "Point3D <id> track element <k>: ..." with the
// image's id and name.
void CheckTrack(const Reconstruction& reconstruction, point3D_t point3D_id, const Track& track);

// Writes a file whole or not at all: `write` fills a stream on the ".tmp"
// sibling, which then replaces `path`. An existing directory at `path` is
// refused before anything is written (CheckNotExistingDir). A file that
// cannot be opened fails the open check; a stream that went bad (e.g. a full
// disk) fails with an error naming the path and leaves any earlier file in
// place.
void WriteFileAtomically(const std::filesystem::path& path, bool binary,
                         const std::function<void(std::ostream&)>& write);

// One file of a set written by WriteFilesAtomically.
struct AtomicFileWrite {
  std::filesystem::path path;
  bool binary = false;
  std::function<void(std::ostream&)> write;
};

// Writes a set of files (the files of one model) whole or not at all: every
// file is first written completely to its ".tmp" sibling, and only then are
// they put in place one after another. When any check or write fails, every
// temporary is removed and every file of the set stays as it was.
void WriteFilesAtomically(const std::vector<AtomicFileWrite>& files);

// A stream writer of one model file.
using ModelFileWriter = void (*)(const Reconstruction&, std::ostream&);

// Writes the files of a model (name and stream writer each) into the
// existing folder `path` as one set (WriteFilesAtomically), so that a model
// that fails to write (say, an image whose pose cannot be formed) leaves the
// folder as it was. A missing folder fails the check
// "sfmkit::ExistsDir(path_val)".
void WriteModelFiles(const Reconstruction& reconstruction, const std::string& path, bool binary,
                     const std::vector<std::pair<const char*, ModelFileWriter>>& files);

}  // namespace sfmkit
