// Test fixtures: sparse models written by the engine's own model writer,
// and byte streams over strings.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "crates/marrel-error/io_error.h"
#include "sfmkit/scene/reconstruction.h"

namespace marrel::sfmkit_reader::testing {

struct EngineCamera {
  uint32_t id;
  sfmkit::CameraModelId model;
  uint64_t width, height;
  std::vector<double> params;
};

// The id also serves as rig id and frame id in EngineModel, so each image needs its own.
struct EngineImage {
  uint32_t id;
  uint32_t camera_id;
  std::string name;
  // World-to-camera pose.
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// Points carry no id here, and EngineModel passes none to AddPoint3D; a test has to take the ids
// from the model.
struct EnginePoint {
  Eigen::Vector3d xyz;
  std::array<uint8_t, 3> color;
};

// One rig and one registered frame per image, the camera its only sensor.
inline sfmkit::Reconstruction EngineModel(const std::vector<EngineCamera>& cameras,
                                          const std::vector<EngineImage>& images,
                                          const std::vector<EnginePoint>& points) {
  sfmkit::Reconstruction model;
  for (const auto& c : cameras) {
    // The next line replaces the factory's parameters, so the caller's list decides both their
    // values and their number.
    sfmkit::Camera camera = sfmkit::Camera::CreateFromModelId(c.id, c.model, 1, c.width, c.height);
    camera.params = c.params;
    model.AddCamera(camera);
  }
  for (const auto& i : images) {
    sfmkit::Rig rig;
    rig.SetRigId(i.id);
    rig.AddRefSensor(sfmkit::sensor_t(sfmkit::SensorType::CAMERA, i.camera_id));
    model.AddRig(rig);
    sfmkit::Frame frame;
    frame.SetFrameId(i.id);
    frame.SetRigId(i.id);
    frame.AddDataId(sfmkit::data_t(sfmkit::sensor_t(sfmkit::SensorType::CAMERA, i.camera_id), i.id));
    // The pose is set on the frame, not on the image. As the camera is the rig's reference sensor,
    // the rig's pose stands for the camera's.
    frame.SetRigFromWorld(sfmkit::Rigid3d(i.rotation, i.translation));
    model.AddFrame(frame);
    sfmkit::Image image;
    image.SetImageId(i.id);
    image.SetCameraId(i.camera_id);
    image.SetFrameId(i.id);
    image.SetName(i.name);
    model.AddImage(image);
  }
  for (const auto& p : points) {
    model.AddPoint3D(p.xyz, sfmkit::Track(),
                     Eigen::Matrix<uint8_t, 3, 1>(p.color[0], p.color[1], p.color[2]));
  }
  return model;
}

// A stream over bytes handed out `chunk` at a time.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string bytes, size_t chunk = 7) : bytes_(std::move(bytes)), chunk_(chunk) {}
  // Copies the smallest of the room given, the bytes left and the chunk, and returns 0 at the end.
  // With the default chunk of 7 an 8-byte value takes two reads, 7 bytes and then 1, so a reader
  // must go on after a short read.
  IoResult<size_t> Read(std::span<uint8_t> into) override {
    const size_t n = std::min({into.size(), bytes_.size() - pos_, chunk_});
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Little-endian bytes of values, for hand-made binary files.
class Bytes {
 public:
  template <typename T>
  Bytes& Put(T value) {
    // Appends the value as it lies in memory, which is little-endian on a little-endian host. T
    // fixes the width, so calls name it rather than rely on the type of a literal.
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  // Adds neither a length nor a terminating zero.
  Bytes& Text(const std::string& text) {
    bytes_ += text;
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace marrel::sfmkit_reader::testing
