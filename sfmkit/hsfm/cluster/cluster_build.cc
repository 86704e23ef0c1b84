/*
 * Builds a model of the selected frames, adding cameras, rigs, frames and images in that order. A
 * first pass over the selected frames records, per rig, which model camera id each database camera
 * id turns into, and collects those model cameras. The rig and frame passes translate their sensor
 * ids through that table, while images get their camera id straight from the group lookup. The
 * cached records are only read; the model receives newly built objects.
 */
#include "sfmkit/hsfm/cluster/cluster_build.h"

#include <algorithm>
#include <map>
#include <set>

#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

std::shared_ptr<Reconstruction> BuildClusterReconstruction(const DatabaseCache& cache,
                                                           const CalibrationGroups& groups,
                                                           const std::vector<frame_t>& frame_ids) {
  return BuildClusterReconstruction(cache.Rigs(), cache.Cameras(), cache.Frames(), cache.Images(),
                                    groups, frame_ids);
}

std::shared_ptr<Reconstruction> BuildClusterReconstruction(
    const std::unordered_map<rig_t, Rig>& rigs, const std::unordered_map<camera_t, Camera>& cameras,
    const std::unordered_map<frame_t, Frame>& frames,
    const std::unordered_map<image_t, Image>& images, const CalibrationGroups& groups,
    const std::vector<frame_t>& frame_ids) {
  // The type is tested before the lookup because the id of a non-camera measurement is not an
  // image id, and an equal number would otherwise pass for one.
  const auto is_cached_image = [&](const data_t& data_id) {
    return data_id.sensor_id.type == SensorType::CAMERA &&
           images.count(static_cast<image_t>(data_id.id)) > 0;
  };
  // A negative group id means the image is in no group and keeps its database camera.
  const auto model_camera_id = [&](const Image& image) {
    const int64_t group_id = groups.GroupOfImage(image.ImageId());
    return group_id < 0 ? image.CameraId()
                        : groups.Group(static_cast<uint32_t>(group_id)).camera_id;
  };

  // The cached frames of the list that keep at least one cached image, in
  // ascending id order.
  std::vector<const Frame*> cluster_frames;
  // The set sorts the ids and drops repeats: {11, 10, 11, 99} is visited as 10, 11, 99. The order
  // matters below, where the first image seen decides a mapping, so the result does not depend on
  // how the caller ordered the list.
  for (const frame_t frame_id : std::set<frame_t>(frame_ids.begin(), frame_ids.end())) {
    const auto frame = frames.find(frame_id);
    if (frame == frames.end()) continue;
    const std::set<data_t>& data_ids = frame->second.DataIds();
    if (std::any_of(data_ids.begin(), data_ids.end(), is_cached_image)) {
      // The pointers lead into the caller's map, which stays unchanged during the build.
      cluster_frames.push_back(&frame->second);
    }
  }

  // Which model camera each image's database camera becomes per rig, and
  // the model cameras.
  std::map<camera_t, Camera> model_cameras;
  std::map<rig_t, std::map<camera_t, camera_t>> sensor_maps;
  for (const Frame* frame : cluster_frames) {
    for (const data_t& data_id : frame->DataIds()) {
      if (!is_cached_image(data_id)) continue;
      const Image& image = images.at(static_cast<image_t>(data_id.id));
      const camera_t camera_id = model_camera_id(image);
      // Indexing creates the rig's table. Each selected frame has a cached image, so each selected
      // rig gets one.
      sensor_maps[frame->RigId()].emplace(image.CameraId(), camera_id);
      // Later images of the same group or database camera reuse the camera already made.
      if (model_cameras.count(camera_id) > 0) continue;
      const int64_t group_id = groups.GroupOfImage(image.ImageId());
      model_cameras.emplace(camera_id,
                            group_id < 0 ? cameras.at(image.CameraId())
                                         : groups.Group(static_cast<uint32_t>(group_id))
                                               .MakeCamera(camera_id));
    }
  }

  auto reconstruction = std::make_shared<Reconstruction>();
  for (auto& [camera_id, camera] : model_cameras) {
    camera.camera_id = camera_id;
    reconstruction->AddCamera(std::move(camera));
  }

  // Non-camera sensors and cameras without an entry keep their id. With the table {1 -> 5}, camera
  // 1 becomes 5 and camera 2 stays 2, so a rig can name a camera that the model does not hold.
  const auto map_sensor = [](const std::map<camera_t, camera_t>& sensor_map, sensor_t sensor_id) {
    if (sensor_id.type != SensorType::CAMERA) return sensor_id;
    const auto mapped = sensor_map.find(sensor_id.id);
    return mapped == sensor_map.end() ? sensor_id
                                      : sensor_t(SensorType::CAMERA, mapped->second);
  };

  for (const auto& [rig_id, sensor_map] : sensor_maps) {
    const auto cached_rig = rigs.find(rig_id);
    if (cached_rig == rigs.end()) continue;
    Rig rig;
    rig.SetRigId(rig_id);
    // The reference sensor goes in first, so the check in the loop also catches another sensor
    // that maps to its camera.
    rig.AddRefSensor(map_sensor(sensor_map, cached_rig->second.RefSensorId()));
    for (const auto& [sensor_id, sensor_from_rig] : cached_rig->second.NonRefSensors()) {
      const sensor_t remapped = map_sensor(sensor_map, sensor_id);
      THROW_CHECK(!rig.HasSensor(remapped))
          << "Two sensors of rig " << rig_id
          << " map to the same calibration group, which would collapse two physically "
             "distinct cameras into one parameter block";
      rig.AddSensor(remapped, sensor_from_rig);
    }
    reconstruction->AddRig(std::move(rig));
  }

  for (const Frame* cached_frame : cluster_frames) {
    // The lookup cannot fail, as the first pass made a table for each selected frame's rig.
    const std::map<camera_t, camera_t>& sensor_map = sensor_maps.at(cached_frame->RigId());
    Frame frame;
    frame.SetFrameId(cached_frame->FrameId());
    frame.SetRigId(cached_frame->RigId());
    for (const data_t& data_id : cached_frame->DataIds()) {
      // Camera data whose image is not cached is dropped, so the frame refers to no image the
      // model lacks. Data of other sensors is kept as it is.
      if (data_id.sensor_id.type != SensorType::CAMERA) {
        frame.AddDataId(data_id);
      } else if (is_cached_image(data_id)) {
        // Only the sensor half is translated; the second half remains the image id.
        frame.AddDataId(data_t(map_sensor(sensor_map, data_id.sensor_id), data_id.id));
      }
    }
    reconstruction->AddFrame(std::move(frame));
  }

  for (const Frame* frame : cluster_frames) {
    for (const data_t& data_id : frame->DataIds()) {
      if (!is_cached_image(data_id)) continue;
      const Image& cached_image = images.at(static_cast<image_t>(data_id.id));
      Image image;
      image.SetImageId(cached_image.ImageId());
      image.SetName(cached_image.Name());
      image.SetCameraId(model_camera_id(cached_image));
      image.SetFrameId(frame->FrameId());
      image.SetPoints2D(cached_image.Points2D());
      reconstruction->AddImage(std::move(image));
    }
  }
  return reconstruction;
}

}  // namespace sfmkit
