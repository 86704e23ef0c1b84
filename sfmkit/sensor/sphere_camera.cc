/*
 * Converts between panorama pixels, unit bearings and perspective face images. For the residuals,
 * a pixel becomes spherical coordinates, then a bearing, then an observation with two tangents and
 * their scales. For rendering, the path runs backwards: each face pixel becomes a ray, is rotated
 * into the sphere frame, and its spherical coordinates give the place to sample in the panorama.
 * RenderSphereFaces checks its ids first, then runs one such rendering per distinct id on a thread
 * pool and gathers the paths by face id.
 */
#include "sfmkit/sensor/sphere_camera.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <thread>
#include <unordered_set>

#include <Eigen/Geometry>

#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {
namespace {

constexpr double kTwoPi = 2 * M_PI;
constexpr double kDegToRad = 0.017453292519943295;

// Nearest integer (halves away from zero), limited to 0..255.
void RoundToPixel(const BitmapColor<float>& color, uint8_t* out, int channels) {
  const float values[3] = {color.r, color.g, color.b};
  for (int c = 0; c < channels; ++c) {
    const float rounded = std::round(values[c]);
    // Bicubic interpolation can overshoot the range of its source pixels, and converting an
    // out-of-range float to uint8_t is undefined, so the limits come before the cast: 259.6 rounds
    // to 260 and gives 255, -3.2 gives 0.
    out[c] = rounded <= 0 ? 0 : (rounded > 255 ? 255 : static_cast<uint8_t>(rounded));
  }
}

Eigen::Vector2d PrincipalPoint(const Camera& camera) {
  const std::span<const size_t> idxs = CameraModelPrincipalPointIdxs(camera.model_id);
  // Guards the two index reads below: the model must have separate x and y entries for the
  // principal point.
  THROW_CHECK_EQ(idxs.size(), 2);
  return Eigen::Vector2d(camera.params[idxs[0]], camera.params[idxs[1]]);
}

}  // namespace

std::optional<Eigen::Vector2d> SphereCoordinates(const Eigen::Vector3d& direction) {
  // The tolerance of 0 rejects only the exact zero vector; a very short direction still has a
  // usable angle.
  if (!direction.allFinite() || direction.isZero(0)) return std::nullopt;
  const double horizontal = std::hypot(direction.x(), direction.z());
  // The length cancels out, so the direction need not be normalised. u lies in [-0.5, 0.5] and v
  // in [-0.25, 0.25]: (1, 0, 0) gives atan2(1, 0) = pi / 2, so u = 0.25 and v = 0. Straight up,
  // (0, -1, 0), gives u = 0 and v = -0.25.
  return Eigen::Vector2d(std::atan2(direction.x(), direction.z()),
                         std::atan2(direction.y(), horizontal)) /
         kTwoPi;
}

void SphereTangentBasis(const Eigen::Vector3d& bearing, Eigen::Vector3d* tangent1,
                        Eigen::Vector3d* tangent2, double* n) {
  // This is the cross product of +Y and the bearing: perpendicular to both, hence horizontal, and
  // as long as the cosine of the latitude when the bearing has unit length. The outputs must not
  // alias the bearing, which is read again after tangent1 is written.
  Eigen::Vector3d t(bearing.z(), 0, -bearing.x());
  const double norm = t.norm();
  if (norm < 1e-6) {
    // Straight up or down: any horizontal direction will do.
    const Eigen::Vector3d axis =
        std::abs(bearing.x()) < 0.9 ? Eigen::Vector3d(1, 0, 0) : Eigen::Vector3d(0, 0, 1);
    t = axis.cross(bearing);
    const double length = t.norm();
    // A zero bearing gives a zero cross product; skipping the division leaves zero tangents
    // instead of NaN.
    if (length > 0) t /= length;
  } else {
    t /= norm;
  }
  *tangent1 = t;
  *tangent2 = t.cross(bearing);
  // Reports the length found before normalisation, so n is close to 0 at the poles even though
  // tangent1 has unit length there.
  if (n != nullptr) *n = norm;
}

SphereObservation MakeSphereObservation(const Eigen::Vector3d& bearing, double focal, int mode) {
  SphereObservation observation;
  observation.bearing = bearing;
  const double length = bearing.norm();
  // A zero bearing stays zero rather than turning into NaN.
  if (length > 0) observation.bearing /= length;
  double n = 0;
  // Needs the normalised bearing: for a longer one n would no longer be the cosine of the
  // latitude, and scale1 would be wrong.
  SphereTangentBasis(observation.bearing, &observation.tangent1, &observation.tangent2, &n);
  if (mode == kSpherePixelNoiseModel) {
    // Equirectangular pixels shrink toward the poles with cos(latitude);
    // the floor bounds the factor at 20 times the focal.
    observation.scale1 = focal / std::max(0.05, n);
    observation.scale2 = focal;
  } else if (mode == kSphereAngularNoiseModel) {
    observation.scale1 = focal;
    observation.scale2 = focal;
  }
  return observation;
}

SphereObservation SphereBearingFromImagePoint(const Camera& camera, const Eigen::Vector2d& pixel,
                                              int mode) {
  const std::optional<Eigen::Vector2d> uv =
      CameraModelCamFromImg(camera.model_id, camera.params, pixel);
  // A pixel the camera model cannot convert is treated as (0, 0), so it yields the bearing of the
  // panorama centre, +Z, and no error.
  const Eigen::Vector2d spherical = uv.value_or(Eigen::Vector2d::Zero());
  const Eigen::Vector3d bearing = SphereBearing(spherical.x(), spherical.y());
  const Eigen::Vector2d principal_point = PrincipalPoint(camera);
  // Twice the principal point stands for the image size, and the larger side spans the full turn.
  // With a principal point of (2000, 1000) this is 4000 / (2 pi), about 636.6 pixels per radian.
  const double focal = std::max(2 * principal_point.y(), 2 * principal_point.x()) / kTwoPi;
  return MakeSphereObservation(bearing, focal, mode);
}

Eigen::Matrix3d FaceRotationFromAngles(double yaw, double pitch, double roll) {
  const Eigen::Matrix3d ry =
      Eigen::AngleAxisd(yaw * kDegToRad, Eigen::Vector3d::UnitY()).toRotationMatrix();
  const Eigen::Matrix3d rx =
      Eigen::AngleAxisd(pitch * kDegToRad, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d rz =
      Eigen::AngleAxisd(roll * kDegToRad, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // Applied to a ray from right to left: roll about the viewing axis first, then pitch, then yaw.
  // The order matters. Since +Y points down, a pitch of +90 turns +Z to (0, -1, 0), which is up.
  return ry * rx * rz;
}

std::unordered_map<int, Eigen::Matrix3d> SphereFaceRotations() {
  return {
      {0, FaceRotationFromAngles(0, 0, 0)},   {1, FaceRotationFromAngles(90, 0, 0)},
      {2, FaceRotationFromAngles(180, 0, 0)}, {3, FaceRotationFromAngles(270, 0, 0)},
      {4, FaceRotationFromAngles(0, 90, 0)},  {5, FaceRotationFromAngles(0, -90, 0)},
  };
}

Bitmap RenderPerspectiveFace(const Camera& sphere_camera, const Bitmap& sphere_bitmap,
                             const Eigen::Matrix3d& rotation, const Camera& face_camera) {
  const int width = static_cast<int>(face_camera.width);
  const int height = static_cast<int>(face_camera.height);
  const int channels = sphere_bitmap.IsGrey() ? 1 : 3;
  Bitmap face(width, height, channels == 3);
  uint8_t* pixels = face.RowMajorData().data();
  for (int i = 0; i < height; ++i) {
    for (int j = 0; j < width; ++j) {
      // Pixel centres lie at half-integer image coordinates. In a 9 x 9 face with its principal
      // point at (4.5, 4.5), pixel (4, 4) looks exactly along the viewing axis.
      const std::optional<Eigen::Vector2d> ray = CameraModelCamFromImg(
          face_camera.model_id, face_camera.params, Eigen::Vector2d(j + 0.5, i + 0.5));
      THROW_CHECK(ray.has_value());
      const Eigen::Vector3d p = rotation * ray->homogeneous().normalized();
      const std::optional<Eigen::Vector2d> uv = SphereCoordinates(p);
      THROW_CHECK(uv.has_value());
      const std::optional<Eigen::Vector2d> sample = CameraModelImgFromCam(
          sphere_camera.model_id, sphere_camera.params, uv->homogeneous());
      THROW_CHECK(sample.has_value());
      BitmapColor<float> color;
      // The sampler counts from the centre of the first pixel, so the half pixel is taken off
      // again: image position (32, 16) is sampled at (31.5, 15.5).
      THROW_CHECK(sphere_bitmap.InterpolateBicubicSpherical(sample->x() - 0.5,
                                                            sample->y() - 0.5, &color));
      RoundToPixel(color, pixels + (static_cast<size_t>(i) * width + j) * channels, channels);
    }
  }
  return face;
}

std::vector<std::string> RenderSphereFaces(
    const Camera& sphere_camera, const Bitmap& sphere_bitmap,
    const std::string& sphere_image_path, const Camera& face_camera,
    const std::string& output_folder, const std::vector<int>& image_ids,
    const std::unordered_map<int, Eigen::Matrix3d>& rotations) {
  // Counts repeated ids too, so a list longer than the rotation map fails even if its distinct ids
  // would fit.
  THROW_CHECK_LE(image_ids.size(), rotations.size());
  int max_id = -1;
  for (const int image_id : image_ids) {
    THROW_CHECK_GE(image_id, 0);
    THROW_CHECK(rotations.count(image_id) > 0) << "No rotation for face " << image_id;
    max_id = std::max(max_id, image_id);
  }
  // Starting max_id at -1 makes this empty for an empty request; ids {3, 0} give four entries.
  std::vector<std::string> paths(static_cast<size_t>(max_id + 1));
  if (image_ids.empty()) return paths;

  // A repeated id would render the same face into the same file twice at
  // once; each face is rendered once.
  std::vector<int> unique_ids;
  std::unordered_set<int> seen;
  for (const int image_id : image_ids) {
    if (seen.insert(image_id).second) unique_ids.push_back(image_id);
  }

  const std::filesystem::path sphere_path(sphere_image_path);
  const std::string stem = sphere_path.stem().string();
  const std::string extension = sphere_path.extension().string();

  const int hardware_threads = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown, and more threads than faces would
  // sit idle.
  const int num_threads =
      std::min(hardware_threads > 0 ? hardware_threads : 1, static_cast<int>(unique_ids.size()));

  std::vector<std::future<std::string>> results;
  {
    ThreadPool pool(num_threads);
    for (const int image_id : unique_ids) {
      // The id is copied because the loop variable is gone by the time the task runs. Everything
      // else is captured by reference, which holds because the pool is finished before this
      // function returns.
      results.push_back(pool.AddTask([&, image_id]() -> std::string {
        Bitmap face = RenderPerspectiveFace(sphere_camera, sphere_bitmap,
                                                  rotations.at(image_id), face_camera);
        const std::string name = FormatString("%s_perspective_%s", stem.c_str(),
                                              (FormatString("%08d", image_id) + extension).c_str());
        const std::string path = (std::filesystem::path(output_folder) / name).string();
        if (!face.Write(path)) {
          LOG(ERROR) << "Failed to write face image " << path;
          return "";
        }
        return path;
      }));
    }
    pool.Wait();
    pool.Stop();
  }

  for (size_t k = 0; k < unique_ids.size(); ++k) {
    try {
      // Futures were pushed in the order of unique_ids, so index k matches both. get rethrows what
      // a task threw; catching it per face leaves that slot empty and keeps the other results.
      paths[unique_ids[k]] = results[k].get();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to render face " << unique_ids[k] << ": " << e.what();
    }
  }
  return paths;
}

}  // namespace sfmkit
