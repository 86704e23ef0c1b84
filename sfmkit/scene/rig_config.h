// Rig configuration: which cameras were mounted together and shot at the same
// instants, read from a JSON file and applied to the rigs and frames of a
// feature database and, optionally, of a sparse model.
//
// The file is a list of rig objects, each with a "cameras" list:
//
//   [{"cameras": [
//       {"image_prefix": "left/", "ref_sensor": true},
//       {"image_prefix": "right/",
//        "cam_from_rig_rotation": [1, 0, 0, 0],      // QW, QX, QY, QZ
//        "cam_from_rig_translation": [0.5, 0, 0],
//        "camera_model_name": "PINHOLE",
//        "camera_params": [800, 800, 320, 240]}]}]
//
// Images belong to a rig camera by the beginning of their names; images of
// one rig whose names continue the same way after the prefix form one frame.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {

// One camera of a configured rig.
struct RigConfigCamera {
  // Whether this is the rig's reference camera (its frame is the rig frame).
  bool ref_sensor = false;
  // Images whose names begin with this text belong to this camera.
  std::string image_prefix;
  // The camera's pose in the rig, when both rotation and translation are
  // given (taken as written, not normalised).
  std::optional<Rigid3d> cam_from_rig;
  // When set, only its model id and parameters are used: they replace those
  // of the camera of the matching images.
  std::optional<Camera> camera;
};

// One configured rig: its cameras in file order, the reference camera first.
struct RigConfig {
  std::vector<RigConfigCamera> cameras;
};

// Reads the rig configuration JSON file. JSON errors (unreadable file, bad
// syntax, a missing "cameras" or "image_prefix", a value of the wrong type)
// are thrown by the JSON reader; a rig without exactly one reference camera, a
// reference camera with a pose, or a pose list of the wrong length fails a
// check (std::invalid_argument).
std::vector<RigConfig> ReadRigConfig(const std::string& rig_config_path);

// The images of one rig grouped into frames: frame key -> images of the
// group, ordered by key.
using RigFrameGroups = std::map<std::string, std::vector<Image>>;

// Replaces every rig and frame of the database with those of the
// configuration: one rig per configured rig, one frame per group of its
// images. Configured camera models and parameters are written to the
// database cameras (and the model's cameras when `reconstruction` is given).
// With a model, unknown camera poses in the rigs are derived from the posed
// images (DeriveSensorFromRig), every frame gets its pose from its first usable
// posed image, and the model's rigs and frames are replaced by the database's.
// A failed check throws std::invalid_argument; what was written before stays.
void ApplyRigConfig(const std::vector<RigConfig>& configs, Database* database,
                    Reconstruction* reconstruction = nullptr);

// For every non-reference camera of `rig` without a pose in the rig, sets the
// pose from the model's posed images of the groups (averaged over the
// groups); cameras without such images keep no pose, with a warning. The
// model cameras of the used images are written to the database cameras, and
// the rig (which must have its database id) is updated in the database.
void DeriveSensorFromRig(const Reconstruction& reconstruction, const RigFrameGroups& frame_groups,
                         Rig* rig, Database* database);

}  // namespace sfmkit
