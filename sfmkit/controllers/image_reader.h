// Hands the images of a camera configuration out one by one, with their
// cameras, rigs and GPS position priors found in or written to the feature
// database.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/controllers/camera_config.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {

struct ImageReaderOptions {
  // The image folder; every image name is relative to it.
  std::filesystem::path image_path;
  // Folder of per-image masks ("<name>.png"); empty: no per-image masks.
  std::filesystem::path mask_path;
  // One mask for every image whose configuration has no mask of its own.
  std::filesystem::path camera_mask_path;
  // The images to read, in reading order.
  std::vector<std::string> image_names;
  // Without an EXIF focal length, the initial focal length is this factor
  // times the larger image side.
  double default_focal_length_factor = 1.2;
  // Configuration name to configuration.
  std::unordered_map<std::string, CameraConfig> camera_configs;
  // Image name to configuration name.
  std::unordered_map<std::string, std::string> image_camera_configs;

  bool Check() const;
};

class ImageReader {
 public:
  enum class Status {
    FAILURE = 0,
    SUCCESS = 1,
    IMAGE_EXISTS = 2,
    BITMAP_ERROR = 3,
    MASK_ERROR = 4,
    CAMERA_PARAM_ERROR = 5,
    CAMERA_CONFIG_DIM_ERROR = 6,
    CAMERA_CONFIG_MODEL_ERROR = 7,
    CAMERA_CONFIG_PRIOR_ERROR = 8,
    CAMERA_CONFIG_ASSIGNMENT_ERROR = 9,
  };

  // Copies the options (which must pass Check and hold at least one camera
  // configuration) and keeps the database, which must outlive the reader.
  ImageReader(const ImageReaderOptions& options, Database* database);

  // Reads the next image. `rig`, `camera`, `image` and `bitmap` are
  // required; a null `pose_prior` or `mask` reads no prior or mask. Cameras
  // and rigs are found in or written to the database; the rows of a new
  // image are not written here (see WriteNewImage), so an image whose
  // extraction fails leaves no rows behind. On SUCCESS a new image has an
  // invalid image id.
  Status Next(Rig* rig, Camera* camera, Image* image, PosePrior* pose_prior, Bitmap* bitmap,
              Bitmap* mask);

  // Writes the image row of an image that Next returned without an id,
  // its pose prior (when given and finite) and its frame in `rig`, and stores
  // the new id in `image`. Call it in the transaction that writes the
  // image's features. An image that already has an id is left alone.
  static void WriteNewImage(Database* database, const Rig& rig, Image* image,
                            const PosePrior* pose_prior);

  size_t NextIndex() const { return image_index_; }
  size_t NumImages() const { return options_.image_names.size(); }

  static std::string StatusToString(Status status);

 private:
  Status ResolveCamera(const std::string& config_name, const CameraConfig& config,
                       const Bitmap& bitmap, Camera* camera);
  // False when another configuration is bound to `camera_id`.
  bool BindCameraConfig(const std::string& config_name, camera_t camera_id);

  ImageReaderOptions options_;
  Database* database_;
  size_t image_index_ = 0;
  std::unordered_map<std::string, camera_t> camera_id_by_config_;
};

// A camera of the model for the bitmap: the EXIF focal length in pixels when
// available (then also the focal-length prior), else `focal_length_factor`
// times the larger side; principal point at the centre.
Camera CameraFromBitmap(camera_t camera_id, CameraModelId model_id,
                        double focal_length_factor, const Bitmap& bitmap);

// The rig that holds the camera as a sensor or as its reference sensor;
// otherwise a new rig with the camera as reference sensor, written to the
// database.
Rig ReadOrCreateRigForCamera(Database* database, const Camera& camera);

}  // namespace sfmkit
