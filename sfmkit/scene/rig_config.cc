/*
 * Turns a JSON description of camera rigs into the rigs and frames of a database and, when given,
 * of a model. ReadRigConfig parses and checks the file; ApplyRigConfig then sorts the database
 * images into rig cameras and frames by name and writes them. With a model, DeriveSensorFromRig
 * fills in unknown camera poses rig by rig, and UpdateModelRigsAndFrames finally copies rigs and
 * posed frames from the database into the model. Database and model images are matched by name in
 * these steps, not by id.
 */
#include "sfmkit/scene/rig_config.h"

#include <set>
#include <unordered_map>
#include <utility>

// property_tree's JSON reader pulls in boost/bind.hpp, which otherwise warns
// about its global placeholders.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "sfmkit/geometry/pose.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

namespace pt = boost::property_tree;

// The values of a JSON list (each converted by the JSON reader, which throws
// on a value that is not a number).
std::vector<double> ReadNumbers(const pt::ptree& node) {
  std::vector<double> values;
  values.reserve(node.size());
  // property_tree stores list elements as children with empty keys, so the key is ignored. A plain
  // value instead of a list has no children and gives an empty vector.
  for (const auto& [key, child] : node) values.push_back(child.get_value<double>());
  return values;
}

// One camera object; a reference camera must not carry a pose.
RigConfigCamera ReadRigConfigCamera(const pt::ptree& camera_node) {
  RigConfigCamera camera;
  camera.image_prefix = camera_node.get<std::string>("image_prefix");

  const auto ref_sensor_node = camera_node.get_child_optional("ref_sensor");
  // A missing "ref_sensor" is allowed and leaves the flag false.
  if (ref_sensor_node) camera.ref_sensor = ref_sensor_node->get_value<bool>();

  const auto cam_from_rig_rotation_node = camera_node.get_child_optional("cam_from_rig_rotation");
  const auto cam_from_rig_translation_node =
      camera_node.get_child_optional("cam_from_rig_translation");
  if (camera.ref_sensor) {
    THROW_CHECK(!cam_from_rig_rotation_node && !cam_from_rig_translation_node)
        << "Reference sensor must not have cam_from_rig";
  }

  // With just one of the two entries present, the pose stays unset, as if neither were given.
  if (cam_from_rig_rotation_node && cam_from_rig_translation_node) {
    const std::vector<double> rotation = ReadNumbers(*cam_from_rig_rotation_node);
    const std::vector<double> translation = ReadNumbers(*cam_from_rig_translation_node);
    THROW_CHECK_EQ(rotation.size(), 4)
        << "cam_from_rig_rotation must hold the four values QW, QX, QY, QZ";
    THROW_CHECK_LE(translation.size(), 3)
        << "cam_from_rig_translation must hold at most the three values TX, TY, TZ";
    Rigid3d cam_from_rig;
    // This Eigen constructor takes w first, which matches the order in the file; Eigen's own
    // storage order is x, y, z, w.
    cam_from_rig.rotation = Eigen::Quaterniond(rotation[0], rotation[1], rotation[2], rotation[3]);
    // A list with fewer than three values leaves the remaining components at their default.
    for (size_t i = 0; i < translation.size(); ++i) cam_from_rig.translation(i) = translation[i];
    camera.cam_from_rig = cam_from_rig;
  }

  const auto camera_model_name_node = camera_node.get_child_optional("camera_model_name");
  const auto camera_params_node = camera_node.get_child_optional("camera_params");
  if (camera_model_name_node && camera_params_node) {
    Camera config_camera;
    config_camera.model_id = CameraModelNameToId(camera_model_name_node->get_value<std::string>());
    config_camera.params = ReadNumbers(*camera_params_node);
    camera.camera = std::move(config_camera);
  }
  return camera;
}

// The part of the name after the last occurrence of the prefix (the whole
// name for an empty prefix); the prefix must begin the name.
std::string FrameKey(const std::string& name, const std::string& prefix) {
  // An empty prefix needs its own case: rfind would find it at the end of the name, and the key
  // would be empty for each image. Otherwise "left/001.png" with the prefix "left/" gives
  // "001.png". A name without the prefix must not get here, since rfind would return npos.
  if (prefix.empty()) return name;
  return name.substr(name.rfind(prefix) + prefix.size());
}

sensor_t CameraSensor(camera_t camera_id) { return sensor_t(SensorType::CAMERA, camera_id); }

// The pose of a database frame from its first camera image whose namesake in
// the model is posed. Images of a camera whose pose in the rig is unknown
// cannot give the frame pose and are passed over.
std::optional<Rigid3d> FramePoseFromModel(const Frame& frame, const Rig& rig,
                                          const Reconstruction& reconstruction,
                                          const Database& database) {
  for (const data_t& data_id : frame.DataIds()) {
    // The data id is an image id for camera data alone; other sensors have no image to read.
    if (data_id.sensor_id.type != SensorType::CAMERA) continue;
    const Image image = database.ReadImage(static_cast<image_t>(data_id.id));
    const Image* model_image = reconstruction.FindImageWithName(image.Name());
    if (model_image == nullptr || !model_image->HasPose()) continue;
    const sensor_t sensor_id = CameraSensor(image.CameraId());
    // The reference camera's frame is the rig frame, so its pose is already the frame's pose.
    if (rig.IsRefSensor(sensor_id)) return model_image->CamFromWorld();
    const std::optional<Rigid3d>& sensor_from_rig = rig.SensorFromRig(sensor_id);
    if (!sensor_from_rig.has_value()) continue;
    // rig_from_cam * cam_from_world gives rig_from_world: the camera between them cancels out.
    return Inverse(*sensor_from_rig) * model_image->CamFromWorld();
  }
  return std::nullopt;
}

// Gives every database frame its pose from the model, then replaces the
// model's rigs and frames by the database's.
void UpdateModelRigsAndFrames(const Database& database, Reconstruction* reconstruction) {
  std::vector<Rig> rigs = database.ReadAllRigs();
  std::unordered_map<rig_t, const Rig*> rig_by_id;
  // The map points into `rigs`, so that vector must not grow or be moved from until the loop over
  // the frames is done.
  for (const Rig& rig : rigs) rig_by_id.emplace(rig.RigId(), &rig);

  std::vector<Frame> frames = database.ReadAllFrames();
  for (Frame& frame : frames) {
    // at() throws std::out_of_range when a frame names a rig that was not read.
    const std::optional<Rigid3d> rig_from_world =
        FramePoseFromModel(frame, *rig_by_id.at(frame.RigId()), *reconstruction, database);
    if (rig_from_world.has_value()) {
      frame.SetRigFromWorld(*rig_from_world);
    } else {
      // A frame without a usable posed image is handed over without a pose.
      frame.ResetPose();
    }
  }
  reconstruction->SetRigsAndFrames(std::move(rigs), std::move(frames));
}

}  // namespace

std::vector<RigConfig> ReadRigConfig(const std::string& rig_config_path) {
  pt::ptree root;
  pt::read_json(rig_config_path, root);

  std::vector<RigConfig> configs;
  configs.reserve(root.size());
  for (const auto& [rig_key, rig_node] : root) {
    // The reference is used within this iteration only, and the reserve above keeps the elements
    // in place anyway.
    RigConfig& config = configs.emplace_back();
    bool has_ref_sensor = false;
    for (const auto& [camera_key, camera_node] : rig_node.get_child("cameras")) {
      RigConfigCamera& camera = config.cameras.emplace_back(ReadRigConfigCamera(camera_node));
      if (camera.ref_sensor) {
        THROW_CHECK(!has_ref_sensor) << "Rig must only have one reference sensor";
        has_ref_sensor = true;
      }
    }
    // The loop catches a second reference camera; this catches none at all, including an empty
    // camera list.
    THROW_CHECK(has_ref_sensor) << "Rig must have one reference sensor";
  }
  return configs;
}

void ApplyRigConfig(const std::vector<RigConfig>& configs, Database* database,
                    Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(database);
  // Frames refer to rigs, so they are cleared first.
  database->ClearFrames();
  database->ClearRigs();
  const std::vector<Image> images = database->ReadAllImages();

  for (const RigConfig& config : configs) {
    RigFrameGroups frame_groups;
    // Runs parallel to config.cameras: entry i is the database camera found for configured camera
    // i, empty until a first image matches.
    std::vector<std::optional<camera_t>> camera_ids(config.cameras.size());
    for (const Image& image : images) {
      for (size_t i = 0; i < config.cameras.size(); ++i) {
        const RigConfigCamera& config_camera = config.cameras[i];
        if (!image.Name().starts_with(config_camera.image_prefix)) continue;
        // Images from different cameras meet under one key: "left/001.png" and "right/001.png"
        // both go to "001.png" and later form one frame.
        frame_groups[FrameKey(image.Name(), config_camera.image_prefix)].push_back(image);

        std::optional<camera_t>& camera_id = camera_ids[i];
        // The first matching image decides which database camera stands for this rig camera, so
        // the configured parameters are written once and not for each image.
        if (!camera_id.has_value()) {
          camera_id = image.CameraId();
          if (config_camera.camera.has_value()) {
            // The stored camera is read and changed, not replaced, so its other fields keep their
            // values.
            Camera camera = database->ReadCamera(*camera_id);
            camera.model_id = config_camera.camera->model_id;
            camera.params = config_camera.camera->params;
            database->UpdateCamera(camera);
            if (reconstruction != nullptr) {
              struct Camera& model_camera = reconstruction->Camera(*camera_id);
              model_camera.model_id = config_camera.camera->model_id;
              model_camera.params = config_camera.camera->params;
            }
          }
        } else {
          // A rig camera is one sensor with one pose, so its images cannot come from two database
          // cameras.
          THROW_CHECK_EQ(*camera_id, image.CameraId())
              << "Inconsistent cameras for images with prefix: " << config_camera.image_prefix
              << ". Assign these images to one camera in the camera configuration "
                 "(camera_config_path) during feature extraction.";
        }
      }
    }

    for (const std::optional<camera_t>& camera_id : camera_ids) {
      // After this check the ids can be dereferenced below. A configured camera without images has
      // no camera id to put into the rig.
      THROW_CHECK(camera_id.has_value())
          << "At least one image must exist for each camera in the rig";
    }
    Rig rig;
    for (size_t i = 0; i < config.cameras.size(); ++i) {
      const sensor_t sensor_id = CameraSensor(*camera_ids[i]);
      if (config.cameras[i].ref_sensor) {
        rig.AddRefSensor(sensor_id);
      } else {
        // The pose may be empty here; it is then unknown and can be derived from a model below.
        rig.AddSensor(sensor_id, config.cameras[i].cam_from_rig);
      }
    }
    // The database issues the rig id. The frames below store it, and the later update of the rig
    // relies on it.
    rig.SetRigId(database->WriteRig(rig));

    for (const auto& [frame_key, group_images] : frame_groups) {
      Frame frame;
      frame.SetRigId(rig.RigId());
      for (const Image& image : group_images) {
        const data_t data_id = image.DataId();
        THROW_CHECK(rig.HasSensor(data_id.sensor_id))
            << rig << " must not contain Image(image_id=" << image.ImageId()
            << ", camera_id=" << image.CameraId() << ", name=" << image.Name() << ")";
        frame.AddDataId(data_id);
      }
      database->WriteFrame(frame);
    }

    if (reconstruction != nullptr) {
      DeriveSensorFromRig(*reconstruction, frame_groups, &rig, database);
    }
  }

  // The model's frames are replaced once every rig is in the database: each
  // model image must then find its frame, which it could not while the frames
  // of later rigs were still missing.
  if (reconstruction != nullptr && !configs.empty()) {
    UpdateModelRigsAndFrames(*database, reconstruction);
  }
}

void DeriveSensorFromRig(const Reconstruction& reconstruction, const RigFrameGroups& frame_groups,
                         Rig* rig, Database* database) {
  THROW_CHECK_NOTNULL(rig);
  THROW_CHECK_NOTNULL(database);
  const sensor_t ref_sensor_id = rig->RefSensorId();

  std::set<camera_t> written_camera_ids;
  // Writes the model camera of a posed image under the database image's
  // camera id, once per camera id.
  const auto write_camera = [&](const Image& image, const Image& model_image) {
    // insert() reports false in `second` for an id that is already in the set.
    if (!written_camera_ids.insert(image.CameraId()).second) return;
    Camera camera = *model_image.CameraPtr();
    // The model may use another id for the same camera, so the copy takes the database's id before
    // it is written.
    camera.camera_id = image.CameraId();
    database->UpdateCamera(camera);
  };

  struct RigFromCams {
    // Rotations are kept one by one because they are averaged together at the end; translations
    // can simply be summed.
    std::vector<Eigen::Quaterniond> rotations;
    Eigen::Vector3d translation_sum = Eigen::Vector3d::Zero();
  };
  std::map<camera_t, RigFromCams> rig_from_cams;

  for (const auto& [frame_key, group_images] : frame_groups) {
    const Image* ref_image = nullptr;
    for (const Image& image : group_images) {
      if (image.SensorId() == ref_sensor_id) ref_image = &image;
    }
    // Without a posed reference image the group has no rig frame to measure the other cameras
    // against.
    if (ref_image == nullptr) continue;
    const Image* model_ref_image = reconstruction.FindImageWithName(ref_image->Name());
    if (model_ref_image == nullptr || !model_ref_image->HasPose()) continue;
    write_camera(*ref_image, *model_ref_image);
    const Rigid3d ref_cam_from_world = model_ref_image->CamFromWorld();

    for (const Image& image : group_images) {
      if (image.SensorId() == ref_sensor_id) continue;
      const Image* model_image = reconstruction.FindImageWithName(image.Name());
      if (model_image == nullptr || !model_image->HasPose()) continue;
      write_camera(image, *model_image);
      // The reference camera's frame is the rig frame.
      const Rigid3d rig_from_cam = ref_cam_from_world * Inverse(model_image->CamFromWorld());
      RigFromCams& poses = rig_from_cams[image.CameraId()];
      poses.rotations.push_back(rig_from_cam.rotation);
      poses.translation_sum += rig_from_cam.translation;
    }
  }

  for (const auto& [sensor_id, sensor_from_rig] : rig->NonRefSensors()) {
    // A pose given in the configuration takes precedence over one derived from the model.
    if (sensor_from_rig.has_value()) continue;
    const auto it = rig_from_cams.find(sensor_id.id);
    // The map is keyed by camera id alone, so the type is checked too: another kind of sensor
    // could have the same number.
    if (sensor_id.type != SensorType::CAMERA || it == rig_from_cams.end()) {
      LOG(WARNING) << "Failed to derive sensor_from_rig transformation for camera " << sensor_id.id
                   << ", because the image was not registered in the given reconstruction.";
      continue;
    }
    const RigFromCams& poses = it->second;
    // All groups weigh the same. The divisor is at least 1, because an entry in the map is created
    // together with its first rotation.
    const Rigid3d rig_from_cam(
        AverageQuaternions(poses.rotations, std::vector<double>(poses.rotations.size(), 1.0)),
        poses.translation_sum / static_cast<double>(poses.rotations.size()));
    // The average was taken over rig_from_cam, where the translation is the camera's position in
    // the rig, and is inverted once at the end. Positions 0.5 and 0.6 along x with no rotation
    // average to 0.55, which is stored as -0.55.
    rig->SensorFromRig(sensor_id) = Inverse(rig_from_cam);
  }

  // The rig is written even when some cameras are still without a pose, so the poses that were
  // found are kept.
  database->UpdateRig(*rig);
}

}  // namespace sfmkit
