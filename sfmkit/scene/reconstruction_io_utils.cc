/*
 * Supplies the steps that model readers and writers share. For models without rigs and frames it
 * makes one rig per camera and one frame per image, which fit together because both use the camera
 * id as rig id. For models that have them, it maps images to their frames and refuses images
 * without a usable pose and tracks that point at nothing. Writing goes through temporaries: a set
 * of files is first written in full beside the targets and only then moved into place.
 */
#include "sfmkit/scene/reconstruction_io_utils.h"

#include <fstream>
#include <iomanip>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// The ids are collected first, so rigs are not added while the reconstruction's camera map is
// being walked. Camera 7 becomes the reference sensor of rig 7, the numbering that
// CreateFramePerImage counts on.
void CreateOneRigPerCamera(Reconstruction& reconstruction) {
  std::vector<camera_t> camera_ids;
  for (const auto& [camera_id, camera] : reconstruction.Cameras()) camera_ids.push_back(camera_id);
  for (const camera_t camera_id : camera_ids) {
    Rig rig;
    rig.SetRigId(camera_id);
    rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
    reconstruction.AddRig(std::move(rig));
  }
}

void CreateFramePerImage(const Image& image, const Rigid3d& cam_from_world,
                         Reconstruction& reconstruction) {
  Frame frame;
  frame.SetFrameId(image.ImageId());
  frame.SetRigId(image.CameraId());
  frame.AddDataId(image.DataId());
  // The camera is its rig's reference sensor, so its pose is the rig's pose and needs no
  // conversion.
  frame.SetRigFromWorld(cam_from_world);
  reconstruction.AddFrame(std::move(frame));
}

// The pointers refer to frames owned by the reconstruction, so the map must not outlive them.
std::unordered_map<image_t, Frame*> ImageToFrameMap(Reconstruction& reconstruction) {
  std::unordered_map<image_t, Frame*> image_to_frame;
  for (const auto& [frame_id, frame] : reconstruction.Frames()) {
    for (const data_t& data_id : frame.DataIds()) {
      // Ids of other sensor types are numbered apart from images and could collide with an image
      // id.
      if (data_id.sensor_id.type != SensorType::CAMERA) continue;
      // An image listed twice, in one frame or in two, makes emplace fail and stops here, since
      // its pose would be ambiguous.
      THROW_CHECK(image_to_frame.emplace(data_id.id, &reconstruction.Frame(frame_id))
                      .second);
    }
  }
  return image_to_frame;
}

Frame* FrameOfImage(const std::unordered_map<image_t, Frame*>& image_to_frame,
                    const Image& image) {
  const auto it = image_to_frame.find(image.ImageId());
  if (it == image_to_frame.end()) {
    throw std::out_of_range("Image " + std::to_string(image.ImageId()) +
                            " is held by no frame: the frames file lists no frame with this "
                            "image's data id");
  }
  Frame* frame = it->second;
  const Rig& rig = *frame->RigPtr();
  const sensor_t sensor_id = image.DataId().sensor_id;
  // The reference sensor passes without a stored pose because it defines the rig's own axes.
  // Another sensor must be in the rig and have a pose; HasSensor is asked first so that
  // SensorFromRig is not called for an unknown sensor.
  if (!rig.IsRefSensor(sensor_id) &&
      (!rig.HasSensor(sensor_id) || !rig.SensorFromRig(sensor_id).has_value())) {
    THROW_ERROR() << "Image " << image.ImageId() << " of frame " << frame->FrameId()
                  << ": rig " << rig.RigId()
                  << (rig.HasSensor(sensor_id) ? " has no sensor_from_rig pose for"
                                               : " does not hold")
                  << " its sensor (" << SensorTypeToString(sensor_id.type) << ", "
                  << sensor_id.id << "), so the image's pose is unknown";
  }
  return frame;
}

void CheckTrack(const Reconstruction& reconstruction, point3D_t point3D_id, const Track& track) {
  const std::vector<TrackElement>& elements = track.Elements();
  for (size_t k = 0; k < elements.size(); ++k) {
    const TrackElement& element = elements[k];
    // Must come before the image is fetched by its id below.
    if (!reconstruction.ExistsImage(element.image_id)) {
      THROW_ERROR() << "Point3D " << point3D_id << " track element " << k << ": image "
                    << element.image_id << " is not in the model";
    }
    const Image& image = reconstruction.Image(element.image_id);
    // Indices start at 0, so an image with 4 points accepts 0 to 3 and refuses 4.
    if (element.point2D_idx >= image.NumPoints2D()) {
      THROW_ERROR() << "Point3D " << point3D_id << " track element " << k << ": point2D_idx "
                    << element.point2D_idx << " is past the " << image.NumPoints2D()
                    << " points2D of image " << element.image_id << " ("
                    << std::quoted(image.Name()) << ")";
    }
  }
}

namespace {

// Writes one file completely to its temporary; on failure the temporary is
// removed and the error passes on.
void WriteTempFile(const AtomicFileWrite& file_write, const std::filesystem::path& tmp_path) {
  const std::filesystem::path& path = file_write.path;
  std::ofstream file(tmp_path,
                     file_write.binary ? std::ios::trunc | std::ios::binary : std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, std::quoted(path.string()));
  // Closes before removing, since Windows does not delete a file that is open. The error_code form
  // of remove does not throw, so a failed cleanup cannot hide the original error.
  auto discard = [&]() {
    file.close();
    std::error_code ec;
    std::filesystem::remove(tmp_path, ec);
  };
  try {
    file_write.write(file);
  } catch (...) {
    discard();
    throw;
  }
  // Closing flushes the last buffered bytes, so an error such as a full disk may show only now.
  // Earlier write errors are still set in the stream state as well.
  file.close();
  if (file.fail()) {
    discard();
    THROW_ERROR() << "Failed to write " << std::quoted(path.string());
  }
}

}  // namespace

void WriteFilesAtomically(const std::vector<AtomicFileWrite>& files) {
  for (const AtomicFileWrite& file : files) CheckNotExistingDir(file.path);
  std::vector<std::filesystem::path> tmp_paths;
  try {
    for (const AtomicFileWrite& file : files) {
      const std::filesystem::path tmp_path = MakeTempPath(file.path);
      WriteTempFile(file, tmp_path);
      // Recorded only after success, because WriteTempFile removes its own temporary when it
      // fails; the handler below clears those finished before it.
      tmp_paths.push_back(tmp_path);
    }
  } catch (...) {
    for (const std::filesystem::path& tmp_path : tmp_paths) {
      std::error_code ec;
      std::filesystem::remove(tmp_path, ec);
    }
    throw;
  }
  // Starts only when the whole set has been written, so a writer that throws leaves the existing
  // targets untouched. Both lists have the same order, which pairs each temporary with its target.
  for (size_t i = 0; i < files.size(); ++i) ReplaceFileAtomically(files[i].path, tmp_paths[i]);
}

void WriteModelFiles(const Reconstruction& reconstruction, const std::string& path, bool binary,
                     const std::vector<std::pair<const char*, ModelFileWriter>>& files) {
  const std::string& path_val = path;
  THROW_CHECK(sfmkit::ExistsDir(path_val)) << "Directory " << path << " does not exist.";
  std::vector<AtomicFileWrite> writes;
  for (const auto& [name, write] : files) {
    writes.push_back({std::filesystem::path(path) / name, binary,
                      [&reconstruction, write](std::ostream& stream) {
                        write(reconstruction, stream);
                      }});
  }
  WriteFilesAtomically(writes);
}

void WriteFileAtomically(const std::filesystem::path& path, bool binary,
                         const std::function<void(std::ostream&)>& write) {
  WriteFilesAtomically({{path, binary, write}});
}

}  // namespace sfmkit
