/*
 * Converts registered panoramas into sets of perspective images that share one centre, and carries
 * the 3D points over. A first pass renders the faces and adds a posed frame and image for each. A
 * second projects every point into the faces of the panoramas in its track, collecting 2D points
 * and new tracks on the side. Only then are the 2D points set on the images and the 3D points
 * added, because the tracks refer to 2D points by index. The finished model is written last.
 */
#include "sfmkit/scene/cubic_sphere_export.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>

#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

// Registered images with another camera model are left out, and so are points that land in no
// face.
void WriteCubicSphereReconstruction(const Reconstruction& reconstruction,
                                    const std::string& output_path,
                                    const std::string& image_path,
                                    const std::vector<int>& face_ids, int face_size,
                                    double fov) {
  Reconstruction cubic;
  const std::unordered_map<int, Eigen::Matrix3d> rotations = SphereFaceRotations();
  // Serves as the id stride, so faces of different panoramas cannot collide as long as face ids
  // stay below it: face 2 of panorama 3 gets 3 * 6 + 2 = 20.
  const image_t num_faces = static_cast<image_t>(rotations.size());

  for (const image_t image_id : reconstruction.RegImageIds()) {
    const Image& image = reconstruction.Image(image_id);
    const Camera& camera = *image.CameraPtr();
    if (camera.model_id != CameraModelId::kSphereCamera) continue;
    const std::string sphere_path = (std::filesystem::path(image_path) / image.Name()).string();
    LOG(INFO) << FormatString("Processing sphere image %s", sphere_path.c_str());

    // Panoramas taken with the same camera share one face camera and one rig, created at the first
    // of them.
    if (!cubic.ExistsCamera(camera.camera_id)) {
      // For a panorama 200 high and a field of view of 90 degrees, the size is 100 and the focal
      // length 100 / (2 * tan(45 degrees)) = 50.
      const uint64_t size = face_size > 0 ? static_cast<uint64_t>(face_size) : camera.height / 2;
      const double focal_length =
          static_cast<double>(size) / (2 * std::tan(fov * std::numbers::pi / 180 / 2));
      cubic.AddCamera(Camera::CreateFromModelId(camera.camera_id, CameraModelId::kSimplePinhole,
                                                focal_length, size, size));
    }
    if (!cubic.ExistsRig(camera.camera_id)) {
      Rig rig;
      rig.SetRigId(camera.camera_id);
      // The face camera is the rig's reference sensor, so a frame's rig pose is directly the pose
      // of its face image.
      rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera.camera_id));
      cubic.AddRig(std::move(rig));
    }

    Bitmap bitmap;
    // An unreadable panorama is skipped with its faces, but its camera and rig have already been
    // added at this point.
    if (!bitmap.Read(sphere_path, /*as_rgb=*/true)) {
      LOG(WARNING) << FormatString("Failed to read image %s", sphere_path.c_str());
      continue;
    }
    const Camera& face_camera = cubic.Camera(camera.camera_id);
    const std::vector<std::string> face_paths = RenderSphereFaces(
        camera, bitmap, sphere_path, face_camera, output_path, face_ids, rotations);

    const Rigid3d cam_from_world = image.CamFromWorld();
    const Eigen::Quaterniond sphere_rotation = cam_from_world.rotation.normalized();
    const Eigen::Vector3d center = image.ProjectionCenter();
    for (const int face_id : face_ids) {
      const image_t new_id = image_id * num_faces + static_cast<image_t>(face_id);
      // A face id listed twice finds its image in place the second time and adds no other.
      if (cubic.ExistsImage(new_id)) continue;
      // A face the renderer could not write has no image to point at.
      if (static_cast<size_t>(face_id) >= face_paths.size() || face_paths[face_id].empty()) {
        continue;
      }
      // The table's matrices turn face directions into sphere directions; the transpose, which is
      // the inverse of a rotation, goes the other way.
      const Eigen::Quaterniond face_from_sphere(rotations.at(face_id).transpose());
      const Eigen::Quaterniond rotation = (face_from_sphere * sphere_rotation).normalized();
      // With t = -R * C the panorama's centre C maps to the origin, so the faces differ in
      // rotation only.
      const Rigid3d face_from_world(rotation, -(rotation * center));

      // Each face gets a frame of its own under the same id as its image. The frame goes in before
      // the image that names it, and is registered once both exist.
      Frame frame;
      frame.SetFrameId(new_id);
      frame.SetRigId(camera.camera_id);
      frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, camera.camera_id), new_id));
      frame.SetRigFromWorld(face_from_world);
      cubic.AddFrame(std::move(frame));

      Image face_image;
      face_image.SetImageId(new_id);
      face_image.SetCameraId(camera.camera_id);
      face_image.SetFrameId(new_id);
      face_image.SetName(StringReplace(GetPathBaseName(face_paths[face_id]), "\\", "/"));
      cubic.AddImage(std::move(face_image));
      cubic.RegisterFrame(new_id);
    }
  }

  // Cameras are added for panoramas only, so none here means there was nothing to convert.
  // Returning now leaves the sparse directory uncreated.
  if (cubic.NumCameras() == 0) {
    LOG(WARNING) << "No sphere camera found in registered images.";
    return;
  }
  LOG(INFO) << "Generating cubic reconstruction...";

  // Holds a point until the 2D points its track refers to are set on the images.
  struct NewPoint {
    Eigen::Vector3d xyz;
    Eigen::Matrix<uint8_t, 3, 1> color;
    Track track;
  };
  std::vector<NewPoint> new_points;
  std::map<image_t, std::vector<Eigen::Vector2d>> pending_points2D;
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    Track track;
    for (const TrackElement& el : point3D.track.Elements()) {
      for (const int face_id : face_ids) {
        const image_t new_id = el.image_id * num_faces + static_cast<image_t>(face_id);
        // Drops track elements of images that were not converted, and faces that were not
        // rendered.
        if (!cubic.ExistsImage(new_id)) continue;
        const Image& face_image = cubic.Image(new_id);
        const Camera& face_camera = *face_image.CameraPtr();
        const std::optional<Eigen::Vector2d> uv = face_image.ProjectPoint(point3D.xyz);
        // The bounds are half-open: 0 is inside, a coordinate equal to the width or height is not.
        if (!uv || (*uv)(0) < 0 || (*uv)(0) >= static_cast<double>(face_camera.width) ||
            (*uv)(1) < 0 || (*uv)(1) >= static_cast<double>(face_camera.height)) {
          continue;
        }
        Eigen::Vector3d direction = point3D.xyz - face_image.ProjectionCenter();
        const double norm = direction.norm();
        // A point exactly at the centre has no direction; the guard avoids a division by zero.
        if (norm > 0) direction /= norm;
        // The third row of the rotation is the face's viewing axis in world coordinates.
        const Eigen::Vector3d axis =
            face_image.CamFromWorld().rotation.toRotationMatrix().row(2).transpose();
        // Rounding can push the dot product of two unit vectors slightly past 1, where acos
        // returns NaN; the clamp prevents that.
        const double angle =
            std::acos(std::clamp(axis.dot(direction), -1.0, 1.0)) * 57.29577951308232;
        // More than 90 degrees off the axis means the point lies behind the face.
        if (angle < 0 || angle > 90) continue;
        std::vector<Eigen::Vector2d>& points2D = pending_points2D[new_id];
        points2D.push_back(*uv);
        // The index is that of the entry just pushed, so the vector's order must not change before
        // it is handed to the image.
        track.AddElement(new_id, static_cast<point2D_t>(points2D.size() - 1));
      }
    }
    if (track.Length() > 0) new_points.push_back({point3D.xyz, point3D.color, std::move(track)});
  }

  for (const auto& [new_id, points2D] : pending_points2D) {
    cubic.Image(new_id).SetPoints2D(points2D);
  }
  // The points are added without their old ids, so ids in the new model need not match the source.
  for (NewPoint& point : new_points) {
    cubic.AddPoint3D(point.xyz, std::move(point.track), point.color);
  }

  const std::filesystem::path sparse_path = std::filesystem::path(output_path) / "sparse";
  CreateDirIfNotExists(sparse_path);
  cubic.WriteBinary(sparse_path.string());
}

}  // namespace sfmkit
