/*
 * Steps through the configured images in name order and gives each its bitmap, mask, camera, rig
 * and GPS prior, or a status saying why it cannot. The state that ties the calls together is
 * camera_id_by_config_, which maps configurations to database cameras so that no two
 * configurations share one. The constructor fills it from images already stored, and Next extends
 * it as cameras are resolved. Cameras and rigs are written during Next, while the row of a new
 * image waits until the caller passes it to WriteNewImage.
 */
#include "sfmkit/controllers/image_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include <glog/logging.h>

#include "sfmkit/sensor/models.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

bool EndsWithPngIgnoringCase(const std::string& name) {
  // Without this guard the unsigned subtraction below would wrap for a shorter name and substr
  // would throw.
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  StringToLower(&suffix);
  return suffix == ".png";
}

// The metadata attribute `name` as text, empty when absent.
std::string MetaDataText(const Bitmap& bitmap, const char* name) {
  if (bitmap.GetMetaData() == nullptr) return "";
  const OIIO::ParamValue* param = AsOIIOMetaData(bitmap.GetMetaData())->spec.find_attribute(name);
  if (param == nullptr) return "";
  // Numeric attributes are formatted as text as well, so an integer 1 comes back as "1".
  return param->get_string();
}

// Sets the camera's parameters from a "," or ";" separated list; false when
// the list does not have the model's parameter count.
bool SetParamsFromString(Camera* camera, const std::string& text) {
  // The caller must have set model_id, which decides the expected count. The list is checked
  // before it is assigned, so a rejected one leaves the camera unchanged.
  const std::vector<double> params = CSVToVector<double>(text);
  if (!CameraModelVerifyParams(camera->model_id, params)) return false;
  camera->params = params;
  return true;
}

}  // namespace

// Besides single values this checks the links between the maps. The constructor and Next look
// names up with at() and rely on every link resolving.
bool ImageReaderOptions::Check() const {
  CHECK_OPTION_GT(default_focal_length_factor, 0.0);
  std::set<camera_t> config_camera_ids;
  size_t num_explicit_camera_ids = 0;
  for (const auto& [key, config] : camera_configs) {
    CHECK_OPTION(!key.empty());
    CHECK_OPTION(ExistsCameraModelWithName(config.camera_model));
    if (!config.camera_params.empty()) {
      CHECK_OPTION(CameraModelVerifyParams(
          CameraModelNameToId(config.camera_model), CSVToVector<double>(config.camera_params)));
    }
    if (config.camera_id != kInvalidCameraId) {
      CHECK_OPTION_GT(config.camera_id, camera_t{0});
      // insert reports false for an id already seen, so two configurations naming the same camera
      // id fail.
      CHECK_OPTION(config_camera_ids.insert(config.camera_id).second);
      ++num_explicit_camera_ids;
    }
  }
  // Ids are given for all configurations or for none: two ids among three configurations fail. In
  // a mix, a camera numbered by the database could take an id that another configuration names
  // explicitly.
  CHECK_OPTION(num_explicit_camera_ids == 0 ||
               num_explicit_camera_ids == camera_configs.size());
  for (const auto& [image_name, key] : image_camera_configs) {
    CHECK_OPTION(!image_name.empty());
    CHECK_OPTION(camera_configs.count(key) > 0);
  }
  // Every listed image needs a configuration, but a configured image need not be listed; it is
  // then not read.
  for (const std::string& image_name : image_names) {
    CHECK_OPTION(image_camera_configs.count(image_name) > 0);
  }
  return true;
}

ImageReader::ImageReader(const ImageReaderOptions& options, Database* database)
    : options_(options), database_(THROW_CHECK_NOTNULL(database)) {
  THROW_CHECK(options_.Check());
  THROW_CHECK(!options_.camera_configs.empty())
      << "ImageReader requires a camera configuration (camera_config_path); there is no "
         "folder- or EXIF-based camera setup to fall back to.";

  options_.image_path = std::filesystem::weakly_canonical(options_.image_path);
  if (!options_.mask_path.empty()) {
    options_.mask_path = std::filesystem::weakly_canonical(options_.mask_path);
  }

  // An empty list means every configured image. The map yields them in no defined order, which the
  // sort below settles.
  if (options_.image_names.empty()) {
    for (const auto& [image_name, config_name] : options_.image_camera_configs) {
      options_.image_names.push_back(image_name);
    }
  }
  // A list given by the caller is sorted too, so its own order is not kept.
  if (!std::is_sorted(options_.image_names.begin(), options_.image_names.end())) {
    std::sort(options_.image_names.begin(), options_.image_names.end());
  }

  // Images of an earlier run fix the camera of their configuration.
  for (const std::string& image_name : options_.image_names) {
    const std::optional<Image> existing = database_->ReadImageWithName(image_name);
    if (!existing) continue;
    const std::string& config_name = options_.image_camera_configs.at(image_name);
    // The first stored image in name order decides the camera. A later one of the same
    // configuration with another camera is turned down in Next, unless its features are already
    // complete.
    if (camera_id_by_config_.count(config_name) > 0) continue;
    const camera_t config_camera_id = options_.camera_configs.at(config_name).camera_id;
    // An explicit id that disagrees with the stored camera leaves the configuration unbound here.
    // With id 5 configured and the image stored under camera 3, Next reports an assignment error
    // if the image still lacks features.
    if (config_camera_id == kInvalidCameraId || config_camera_id == existing->CameraId()) {
      BindCameraConfig(config_name, existing->CameraId());
    }
  }
}

ImageReader::Status ImageReader::Next(Rig* rig, Camera* camera, Image* image,
                                      PosePrior* pose_prior, Bitmap* bitmap, Bitmap* mask) {
  THROW_CHECK_NOTNULL(rig);
  THROW_CHECK_NOTNULL(camera);
  THROW_CHECK_NOTNULL(image);
  THROW_CHECK_NOTNULL(bitmap);

  *image = Image();
  // Image and prior are reset before any early return. Rig and camera are assigned only further
  // down, so after most failures they still hold what the caller passed in.
  if (pose_prior != nullptr) *pose_prior = PosePrior();

  // Advanced before anything can fail, so a failing image is passed over by the next call. The
  // index counts from 1, hence the subtraction below; with three images a fourth call throws.
  ++image_index_;
  THROW_CHECK_LE(image_index_, options_.image_names.size());
  const std::string& image_name = options_.image_names[image_index_ - 1];
  const std::filesystem::path image_file = options_.image_path / image_name;

  // Spans the rest of the method, so the lookups and the camera and rig writes belong to one
  // transaction.
  DatabaseTransaction database_transaction(database_);

  image->SetName(image_name);
  const std::string& config_name = options_.image_camera_configs.at(image_name);
  const CameraConfig& config = options_.camera_configs.at(config_name);

  bool exists_in_database = false;
  if (database_->ExistsImageWithName(image_name)) {
    *image = database_->ReadImageWithName(image_name).value();
    exists_in_database = true;
    // Both kinds of features must be present. An image with only one of them, perhaps from an
    // interrupted run, is read again. Returning here skips decoding the file, and leaves rig and
    // camera unset.
    if (database_->ExistsKeypoints(image->ImageId()) &&
        database_->ExistsDescriptors(image->ImageId())) {
      return Status::IMAGE_EXISTS;
    }
  }

  if (!bitmap->Read(image_file.string(), /*as_rgb=*/false)) {
    return Status::BITMAP_ERROR;
  }

  if (mask != nullptr && !options_.mask_path.empty()) {
    const std::filesystem::path first_candidate = options_.mask_path / (image_name + ".png");
    std::filesystem::path mask_file = first_candidate;
    // For "a.png" the mask "a.png.png" is tried first and then "a.png"; for "a.jpg" only
    // "a.jpg.png" counts. If neither is found, the error names the first choice.
    if (!ExistsFile(mask_file) && EndsWithPngIgnoringCase(image_name) &&
        ExistsFile(options_.mask_path / image_name)) {
      mask_file = options_.mask_path / image_name;
    }
    if (!ExistsFile(mask_file)) {
      LOG(ERROR) << "Mask at " << first_candidate.string() << " does not exist.";
      return Status::MASK_ERROR;
    }
    if (!mask->Read(mask_file.string(), /*as_rgb=*/false)) {
      LOG(ERROR) << "Failed to read invalid mask file at: " << mask_file.string();
      return Status::MASK_ERROR;
    }
  }

  // A stored image keeps its camera, so its configuration must already be bound to that one.
  // Testing this before ResolveCamera avoids writing a new camera for an image that is then
  // rejected.
  if (exists_in_database) {
    const auto bound = camera_id_by_config_.find(config_name);
    if (bound == camera_id_by_config_.end() || bound->second != image->CameraId()) {
      return Status::CAMERA_CONFIG_ASSIGNMENT_ERROR;
    }
  }

  // Needs the decoded bitmap, for its size and its EXIF focal length.
  const Status camera_status = ResolveCamera(config_name, config, *bitmap, camera);
  if (camera_status != Status::SUCCESS) return camera_status;

  *rig = ReadOrCreateRigForCamera(database_, *camera);
  if (!exists_in_database) image->SetCameraId(camera->camera_id);

  double latitude = 0;
  double longitude = 0;
  // A prior needs latitude, longitude and altitude. If one is missing, the prior stays as it was
  // reset above.
  if (pose_prior != nullptr && bitmap->ExifLatitude(&latitude) &&
      bitmap->ExifLongitude(&longitude)) {
    // In EXIF an altitude reference of 1 means below sea level: 12.5 with reference 1 becomes
    // -12.5, while a stored -12.5 is not flipped back.
    const double altitude_sign = MetaDataText(*bitmap, "GPS:AltitudeRef") == "1" ? -1.0 : 1.0;
    float stored_altitude = 0;
    if (bitmap->ExifTag("GPS:Altitude", "float", &stored_altitude)) {
      double altitude = static_cast<double>(stored_altitude);
      // A value stored negative keeps its sign whatever the reference says.
      if (altitude > 0 && altitude_sign < 0) altitude = -altitude;
      pose_prior->position = Eigen::Vector3d(latitude, longitude, altitude);
      pose_prior->coordinate_system = PosePrior::WGS84;
    }
  }

  return Status::SUCCESS;
}

void ImageReader::WriteNewImage(Database* database, const Rig& rig, Image* image,
                                const PosePrior* pose_prior) {
  THROW_CHECK_NOTNULL(database);
  THROW_CHECK_NOTNULL(image);
  // Returning here also leaves the prior and frame of an image that is already stored untouched.
  if (image->ImageId() != kInvalidImageId) return;
  THROW_CHECK(image->HasCameraId());
  // Comes first because the prior and the frame both refer to the id assigned here.
  image->SetImageId(database->WriteImage(*image));
  // One NaN or infinite coordinate drops the whole prior; the image and its frame are still
  // written.
  if (pose_prior != nullptr && pose_prior->position.allFinite()) {
    database->WritePosePrior(image->ImageId(), *pose_prior);
  }
  Frame frame;
  frame.SetRigId(rig.RigId());
  frame.AddDataId(image->DataId());
  database->WriteFrame(frame);
}

// Looks for the camera in order of precedence: the one bound to the configuration, then a stored
// one with the configured id, and otherwise a new one built from the given parameters or the
// bitmap. Each status other than SUCCESS is returned before anything is written or bound.
ImageReader::Status ImageReader::ResolveCamera(const std::string& config_name,
                                               const CameraConfig& config,
                                               const Bitmap& bitmap, Camera* camera) {
  const CameraModelId model_id = CameraModelNameToId(config.camera_model);

  std::optional<camera_t> camera_id;
  if (const auto bound = camera_id_by_config_.find(config_name);
      bound != camera_id_by_config_.end()) {
    camera_id = bound->second;
  } else if (config.camera_id != kInvalidCameraId && database_->ExistsCamera(config.camera_id)) {
    camera_id = config.camera_id;
  }

  if (camera_id) {
    // An existing camera is compared, never changed.
    *camera = database_->ReadCamera(*camera_id);
    if (camera->model_id != model_id) return Status::CAMERA_CONFIG_MODEL_ERROR;
    // Sphere cameras are exempt because they are stored below without a prior, whatever the
    // configuration says.
    if (model_id != CameraModelId::kSphereCamera &&
        config.prior_focal_length != camera->has_prior_focal_length) {
      return Status::CAMERA_CONFIG_PRIOR_ERROR;
    }
    // All images of a configuration must have the size of its camera: after a 4000 x 3000 image, a
    // 3000 x 4000 one fails.
    if (camera->width != static_cast<uint64_t>(bitmap.Width()) ||
        camera->height != static_cast<uint64_t>(bitmap.Height())) {
      return Status::CAMERA_CONFIG_DIM_ERROR;
    }
    return BindCameraConfig(config_name, *camera_id) ? Status::SUCCESS
                                                      : Status::CAMERA_CONFIG_ASSIGNMENT_ERROR;
  }

  if (!config.camera_params.empty()) {
    *camera = Camera();
    camera->camera_id = config.camera_id;
    camera->model_id = model_id;
    camera->params.resize(CameraModelNumParams(model_id), 0);
    // Check has already accepted this list for this model, so a failure here throws instead of
    // becoming a status.
    THROW_CHECK(SetParamsFromString(camera, config.camera_params));
    camera->has_prior_focal_length = true;
    camera->prior_params = camera->params;
    camera->width = static_cast<uint64_t>(bitmap.Width());
    camera->height = static_cast<uint64_t>(bitmap.Height());
  } else {
    *camera = CameraFromBitmap(config.camera_id, model_id,
                               options_.default_focal_length_factor, bitmap);
  }

  // Settles the prior in three cases. A sphere camera has none. With prior_focal_length false the
  // flag and prior values are dropped, even if they came from EXIF or given parameters, and params
  // stay as starting values. Otherwise a prior is required, and without given parameters only EXIF
  // can supply it.
  if (model_id == CameraModelId::kSphereCamera) {
    camera->has_prior_focal_length = false;
    if (config.camera_params.empty()) camera->prior_params.clear();
  } else if (!config.prior_focal_length) {
    camera->has_prior_focal_length = false;
    camera->prior_params.clear();
  } else if (!camera->has_prior_focal_length) {
    return Status::CAMERA_CONFIG_PRIOR_ERROR;
  }

  if (!CameraModelVerifyParams(model_id, camera->params)) {
    return Status::CAMERA_PARAM_ERROR;
  }

  const bool use_camera_id = config.camera_id != kInvalidCameraId;
  // An explicit id is written as given; otherwise the database picks one, and the returned id
  // replaces the invalid one.
  camera->camera_id = database_->WriteCamera(*camera, use_camera_id);
  // Set without the search in BindCameraConfig: the camera row is new, so no other configuration
  // is bound to it.
  camera_id_by_config_[config_name] = camera->camera_id;
  return Status::SUCCESS;
}

// Keeps a camera from serving two configurations. With "left" bound to 3, binding "right" to 3
// fails, while binding "left" to 3 again succeeds, so repeated calls for one configuration are
// harmless.
bool ImageReader::BindCameraConfig(const std::string& config_name, const camera_t camera_id) {
  for (const auto& [bound_name, bound_id] : camera_id_by_config_) {
    if (bound_id == camera_id && bound_name != config_name) return false;
  }
  camera_id_by_config_[config_name] = camera_id;
  return true;
}

std::string ImageReader::StatusToString(const Status status) {
  // There is no default branch, so compilers can warn when a new status lacks a text.
  switch (status) {
    case Status::FAILURE:
      return "FAILURE: Failed to process the image.";
    case Status::SUCCESS:
      return "SUCCESS";
    case Status::IMAGE_EXISTS:
      return "IMAGE_EXISTS: Features for image were already extracted.";
    case Status::BITMAP_ERROR:
      return "BITMAP_ERROR: Failed to read the image file format.";
    case Status::MASK_ERROR:
      return "MASK_ERROR: Failed to read the mask file.";
    case Status::CAMERA_PARAM_ERROR:
      return "CAMERA_PARAM_ERROR: Camera has invalid parameters.";
    case Status::CAMERA_CONFIG_DIM_ERROR:
      return "CAMERA_CONFIG_DIM_ERROR: Image dimensions differ from those of its camera "
             "configuration's database camera.";
    case Status::CAMERA_CONFIG_MODEL_ERROR:
      return "CAMERA_CONFIG_MODEL_ERROR: Camera configuration resolves to a database camera "
             "with a different camera model.";
    case Status::CAMERA_CONFIG_PRIOR_ERROR:
      return "CAMERA_CONFIG_PRIOR_ERROR: Camera configuration declares a focal length prior "
             "but has no \"params\" and the image carries no EXIF focal length (set "
             "\"prior_focal_length\": false for an uncalibrated camera), or it resolves to a "
             "database camera whose prior flag differs. Does not apply to SPHERE_CAMERA.";
    case Status::CAMERA_CONFIG_ASSIGNMENT_ERROR:
      return "CAMERA_CONFIG_ASSIGNMENT_ERROR: Image is already registered in the database "
             "under a different camera than its camera configuration resolves to, or that "
             "camera belongs to another configuration.";
  }
  return "Unknown";
}

Camera CameraFromBitmap(const camera_t camera_id, const CameraModelId model_id,
                        const double focal_length_factor, const Bitmap& bitmap) {
  double focal_length = 0;
  const bool has_exif_focal_length = bitmap.ExifFocalLength(&focal_length);
  if (!has_exif_focal_length) {
    // A 4000 x 3000 image with a factor of 1.2 starts at 4800 pixels.
    focal_length = focal_length_factor * std::max(bitmap.Width(), bitmap.Height());
  }
  Camera camera =
      Camera::CreateFromModelId(camera_id, model_id, focal_length,
                                static_cast<uint64_t>(bitmap.Width()),
                                static_cast<uint64_t>(bitmap.Height()));
  camera.has_prior_focal_length = has_exif_focal_length;
  if (has_exif_focal_length) {
    // NaN marks the parameters about which nothing is known. A pinhole camera with an EXIF focal
    // length of 3500 gets 3500 for both focal lengths and NaN for the principal point.
    camera.prior_params.assign(camera.params.size(), std::nan(""));
    for (const size_t idx : camera.FocalLengthIdxs()) camera.prior_params[idx] = focal_length;
  }
  return camera;
}

// The camera must already have its database id, since the sensor is looked up by it. A rig created
// here is found by the second lookup next time, so repeated calls do not add rigs.
Rig ReadOrCreateRigForCamera(Database* database, const Camera& camera) {
  const sensor_t sensor_id(SensorType::CAMERA, camera.camera_id);
  // Asked first so that a camera mounted in a larger rig resolves to that rig even if it is also
  // the reference sensor of another.
  std::optional<rig_t> rig_id =
      database->ReadRigIdOfSensor(sensor_id, Database::RigSensorLookup::kNonRefSensor);
  if (!rig_id) {
    rig_id = database->ReadRigIdOfSensor(sensor_id, Database::RigSensorLookup::kRefSensor);
  }
  if (rig_id) return database->ReadRig(*rig_id);
  Rig rig;
  rig.AddRefSensor(sensor_id);
  rig.SetRigId(database->WriteRig(rig));
  return rig;
}

}  // namespace sfmkit
