#include "sfmkit/scene/reconstruction_io_utils.h"

#include <fstream>
#include <iomanip>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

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
  frame.SetRigFromWorld(cam_from_world);
  reconstruction.AddFrame(std::move(frame));
}

std::unordered_map<image_t, Frame*> ImageToFrameMap(Reconstruction& reconstruction) {
  std::unordered_map<image_t, Frame*> image_to_frame;
  for (const auto& [frame_id, frame] : reconstruction.Frames()) {
    for (const data_t& data_id : frame.DataIds()) {
      if (data_id.sensor_id.type != SensorType::CAMERA) continue;
      THROW_CHECK(image_to_frame.emplace(data_id.id, &reconstruction.Frame(frame_id))
                      .second);
    }
  }
  return image_to_frame;
}

void WriteFileAtomically(const std::filesystem::path& path, bool binary,
                         const std::function<void(std::ostream&)>& write) {
  const std::filesystem::path tmp_path = MakeTempPath(path);
  std::ofstream file(tmp_path, binary ? std::ios::trunc | std::ios::binary : std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, std::quoted(path.string()));
  auto discard = [&]() {
    file.close();
    std::error_code ec;
    std::filesystem::remove(tmp_path, ec);
  };
  try {
    write(file);
  } catch (...) {
    discard();
    throw;
  }
  file.close();
  if (file.fail()) {
    discard();
    THROW_ERROR() << "Failed to write " << std::quoted(path.string());
  }
  ReplaceFileAtomically(path, tmp_path);
}

}  // namespace sfmkit
