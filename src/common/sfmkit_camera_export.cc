/*
 * Projects points into images and rewrites a camera file for export. CameraProjection looks up a
 * camera's parameters once, into slots whose meaning depends on the model, and project then
 * applies either the perspective formulas or the Scaramuzza polynomial, returning nothing for a
 * point it cannot image. rewrite_camera_models reads all cameras, builds the new file in memory
 * and converts each model that has a FULL_OPENCV form. Only then does WriteWhole replace the
 * destination in one step, so an error on the way leaves the old file in place.
 */
#include "src/common/sfmkit_camera_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "src/common/chunk_helpers.h"
#include "src/common/log.h"
#include "src/common/orderings.h"
#include "src/common/read_sfmkit_output_binary.h"

namespace corvane::common {
namespace {

// Positions in CameraProjection's value list.
enum PerspectiveSlot { kFx, kFy, kCx, kCy, kK1, kK2, kK3, kK4, kK5, kK6, kP1, kP2 };
// Has to keep the order of PerspectiveSlot: the constructor stores by position in this list and
// project reads by enumerator.
constexpr std::string_view kPerspectiveKeys[] = {"param.fx", "param.fy", "param.cx", "param.cy",
                                                 "param.k1", "param.k2", "param.k3", "param.k4",
                                                 "param.k5", "param.k6", "param.p1", "param.p2"};
// These enumerators share one scope with the perspective ones, so the principal point is spelled
// kSCx and kSCy here. The same slot number means different things in the two lists: slot 1 is fy
// there and cx here.
enum ScaramuzzaSlot { kF, kSCx, kSCy, kA2, kA3, kA4, kC, kD, kE };
constexpr std::string_view kScaramuzzaKeys[] = {"param.f",  "param.cx", "param.cy",
                                                "param.a2", "param.a3", "param.a4",
                                                "param.c",  "param.d",  "param.e"};

constexpr double kMinDepth = 1e-9;
constexpr double kMinDenominator = 1e-12;
// The widest ray a Scaramuzza camera projects: 110 degrees off its axis.
constexpr double kMaxScaramuzzaTheta = 1.9198621771937625;
constexpr double kBracketStep = 0.02;
constexpr double kBracketLimit = 8.0;
constexpr int kMaxNewtonIterations = 60;
constexpr double kRootTolerance = 1e-15;

// Defined by exclusion, so a model added to CameraModel counts as perspective and needs its own
// case in project's switch.
bool IsPerspective(CameraModel model) {
  return model != CameraModel::kSphereCamera && model != CameraModel::kScaramuzza;
}

// The normalised image radius t of a Scaramuzza ray with sine s and cosine
// c off the axis: the downward crossing of F(t) = P(t) s - t c with
// P(t) = 1 + a2 t^2 + a3 t^3 + a4 t^4, bracketed in steps of 0.02 up to 8
// and refined by Newton steps kept inside the bracket.
std::optional<double> ScaramuzzaRadius(double a2, double a3, double a4, double s, double c) {
  // With a2, a3 and a4 zero the root is the pinhole radius s / c: for s = 0.6 and c = 0.8, F is
  // 0.008 at 0.74 and -0.008 at 0.76, which brackets t = 0.75.
  const auto value = [&](double t) { return (1.0 + t * t * (a2 + t * (a3 + t * a4))) * s - t * c; };
  const auto slope_term = [&](double t) {
    return (2.0 * a2 * t + 3.0 * a3 * t * t + 4.0 * a4 * t * t * t) * s;
  };

  double lo = 0.0;
  double hi = kBracketStep;
  // F(0) = s is positive, so the first step with F at or below zero closes a bracket around the
  // smallest crossing that the step width can show. A ray without a crossing up to the limit has
  // no image.
  while (value(hi) > 0.0) {
    lo = hi;
    hi += kBracketStep;
    if (hi > kBracketLimit) return std::nullopt;
  }

  double t = (lo + hi) / 2.0;
  for (int iteration = 0; iteration < kMaxNewtonIterations; ++iteration) {
    const double f = value(t);
    // A point where F vanishes is the root itself: the step from it (which
    // lands on the bracket's end it just became) would fall back to the
    // bracket's middle, away from the root.
    if (std::abs(f) < kRootTolerance) break;
    // F is positive before the crossing and negative after it, so moving the end with the matching
    // sign keeps the root between lo and hi.
    if (f > 0.0) {
      lo = t;
    } else {
      hi = t;
    }
    const double derivative = slope_term(t) - c;
    // The middle of the bracket is the fallback when the slope is zero or the Newton step would
    // leave the bracket; progress is then slower but the root is not lost.
    double next = (lo + hi) / 2.0;
    if (derivative != 0.0) {
      const double newton = t - f / derivative;
      if (lo < newton && newton < hi) next = newton;
    }
    t = next;
    if (hi - lo < kRootTolerance) break;
  }
  // The slope of F is slope_term(t) - c, so this accepts only a falling crossing. Written as a
  // negation, it also turns away NaN.
  if (!(c > slope_term(t))) return std::nullopt;
  return t;
}

}  // namespace

// Builds the rotation matrix on each call; for many points under one pose, build it once and call
// camera_from_world_rotated.
Vec3 camera_from_world(const std::array<double, 4>& quaternion, const Vec3& translation,
                       const Vec3& point) {
  return camera_from_world_rotated(rotation_matrix(quaternion), translation, point);
}

Vec3 camera_from_world_rotated(const RotationMatrix& r, const Vec3& translation,
                               const Vec3& point) {
  Vec3 result{};
  for (int row = 0; row < 3; ++row) {
    result[row] =
        r[row][0] * point[0] + r[row][1] * point[1] + r[row][2] * point[2] + translation[row];
  }
  return result;
}

// A Scaramuzza camera lacking any parameter is marked incomplete and projects nothing, while a
// perspective camera reads a missing one as 0, which switches off distortion terms its model
// lacks. A sphere camera matches neither branch.
CameraProjection::CameraProjection(const CameraIntrinsics& camera) : model_(camera.model) {
  if (model_ == CameraModel::kScaramuzza) {
    for (std::size_t i = 0; i < std::size(kScaramuzzaKeys); ++i) {
      const std::optional<double> value = camera_model_has_parameter(camera, kScaramuzzaKeys[i]);
      if (!value) complete_ = false;
      values_[i] = value.value_or(0.0);
    }
  } else if (IsPerspective(model_)) {
    for (std::size_t i = 0; i < std::size(kPerspectiveKeys); ++i) {
      values_[i] = camera_model_has_parameter(camera, kPerspectiveKeys[i]).value_or(0.0);
    }
  }
}

std::optional<Vec2> CameraProjection::project(const Vec3& point) const {
  const auto [x, y, z] = point;
  const std::array<double, 12>& p = values_;
  if (IsPerspective(model_)) {
    // Points behind the camera or almost in its plane have no perspective image, and the division
    // below needs a depth clear of zero.
    if (z <= kMinDepth) return std::nullopt;
    const double xn = x / z;
    const double yn = y / z;
    const double r2 = xn * xn + yn * yn;
    const double r4 = r2 * r2;
    const double r6 = r2 * r4;
    double d = 1.0;
    bool tangential = false;
    switch (model_) {
      case CameraModel::kSimplePinhole:
        break;
      case CameraModel::kSimpleRadial:
        d = 1.0 + p[kK1] * r2;
        break;
      case CameraModel::kRadial:
        d = 1.0 + p[kK1] * r2 + p[kK2] * r4;
        break;
      case CameraModel::kRadialExtended:
        d = 1.0 + p[kK1] * r2 + p[kK2] * r4 + p[kK3] * r6;
        break;
      case CameraModel::kFrameBrown:
        d = 1.0 + p[kK1] * r2 + p[kK2] * r4 + p[kK3] * r6;
        tangential = true;
        break;
      case CameraModel::kFrameBrownFull:
        // Here k4 multiplies r^8, whereas in the FULL_OPENCV case the same slot belongs to the
        // denominator.
        d = 1.0 + p[kK1] * r2 + p[kK2] * r4 + p[kK3] * r6 + p[kK4] * r4 * r4;
        tangential = true;
        break;
      case CameraModel::kFullOpencv: {
        const double denominator = 1.0 + p[kK4] * r2 + p[kK5] * r4 + p[kK6] * r6;
        // Near a zero of the denominator the factor would grow without bound, so the point is
        // refused.
        if (std::abs(denominator) < kMinDenominator) return std::nullopt;
        d = (1.0 + p[kK1] * r2 + p[kK2] * r4 + p[kK3] * r6) / denominator;
        tangential = true;
        break;
      }
      case CameraModel::kSphereCamera:
      case CameraModel::kScaramuzza:
        return std::nullopt;
    }
    double xd = d * xn;
    double yd = d * yn;
    if (tangential) {
      // Both lines use the undistorted xn and yn, not xd and yd, so their order does not matter.
      xd += 2.0 * p[kP1] * xn * yn + p[kP2] * (r2 + 2.0 * xn * xn);
      yd += p[kP1] * (r2 + 2.0 * yn * yn) + 2.0 * p[kP2] * xn * yn;
    }
    // Example for the simple radial model with k1 = 0.1, fx = 1000, cx = 500: xn = 0.5 and yn = 0
    // give r2 = 0.25, d = 1.025, xd = 0.5125 and a column of 1012.5.
    return Vec2{p[kFx] * xd + p[kCx], p[kFy] * yd + p[kCy]};
  }

  if (model_ != CameraModel::kScaramuzza || !complete_) return std::nullopt;
  const double f = p[kF];
  // The negated comparison refuses NaN along with zero and negative values.
  if (!(f > 0.0)) return std::nullopt;
  const double rho = std::sqrt(x * x + y * y);
  const double norm2 = rho * rho + z * z;
  if (!(norm2 > 0.0)) return std::nullopt;
  // The angle runs from 0 on the axis to pi straight behind, so a ray with negative z can still be
  // imaged as long as it stays within the limit.
  const double theta = std::atan2(rho, z);
  if (theta > kMaxScaramuzzaTheta) return std::nullopt;
  const double norm = std::sqrt(norm2);
  double mx = 0.0;
  double my = 0.0;
  // Close to the axis t / rho becomes a quotient of two tiny numbers. Since P(0) = 1, t approaches
  // rho / z there, and x * f * t / rho turns into the pinhole form f * x / z.
  if (rho < 1e-8 * norm) {
    if (!(z > 0.0)) return std::nullopt;
    mx = f * x / z;
    my = f * y / z;
  } else {
    const std::optional<double> t = ScaramuzzaRadius(p[kA2], p[kA3], p[kA4], rho / norm, z / norm);
    if (!t) return std::nullopt;
    // f * t is the radius in pixels; x / rho and y / rho spread it over the two axes.
    mx = x * f * *t / rho;
    my = y * f * *t / rho;
  }
  // The affine terms c, d and e act on the offset from the centre; with c = 1 and d = e = 0 the
  // offset is added unchanged.
  return Vec2{p[kSCx] + p[kC] * mx + p[kD] * my, p[kSCy] + p[kE] * mx + my};
}

// Looks up all parameters again on each call; keep a CameraProjection when projecting many points
// of one camera.
std::optional<Vec2> project_to_image(const CameraIntrinsics& camera, const Vec3& point) {
  return CameraProjection(camera).project(point);
}

namespace {

constexpr std::int32_t kFullOpencvId = 5;

void AppendBytes(std::string& out, const void* data, std::size_t size) {
  out.append(static_cast<const char*>(data), size);
}

template <typename T>
void AppendLe(std::string& out, T value) {
  // Values are swapped only on big-endian hosts. The detour through an unsigned type of equal size
  // lets doubles be swapped as well, and limits T to 4 or 8 bytes there.
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    value = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
  }
  AppendBytes(out, &value, sizeof(T));
}

// Reads errno, so it has to run before any other call that could overwrite it.
FileIoError SystemError() {
  return FileIoError::FromSystem(std::error_code(errno, std::generic_category()));
}

// Writes `bytes` to a new sibling of `destination` and renames it into
// place; on failure the sibling is removed and `destination` is untouched.
std::expected<void, FileIoError> WriteWhole(const std::filesystem::path& destination,
                                            const std::string& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temporary = destination;
  // Process id and counter keep concurrent writers apart. The sibling shares the destination's
  // directory, which lets rename replace the file in one step.
  temporary += fmt::format(".{}-{}.tmp", ::getpid(), counter++);
  // Created new with the usual permissions (the umask applies).
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SystemError());
  const auto fail = [&](bool close_first) -> std::expected<void, FileIoError> {
    // The error is taken first because close and unlink may change errno.
    const FileIoError error = SystemError();
    if (close_first) ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from what was accepted, and a
    // call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(true);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename, so the destination's name is not moved to
  // contents that are still unwritten.
  if (::fsync(fd) != 0) return fail(true);
  // After a failed close the descriptor must not be closed a second time, hence false.
  if (::close(fd) != 0) return fail(false);
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return fail(false);
  return {};
}

}  // namespace

std::expected<void, FileIoError> rewrite_camera_models(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination) {
  auto cameras = read_cameras_bin(source);
  if (!cameras) return std::unexpected(cameras.error());

  std::string out;
  std::vector<std::uint32_t> kept_brown_full;
  // The file starts with the number of cameras. No parameter count is written per camera, so a
  // reader has to derive it from the model id.
  AppendLe<std::uint64_t>(out, cameras->size());
  for (const SparseCamera& camera : *cameras) {
    const auto value = [&](std::string_view key) {
      return camera_model_has_parameter(camera, key).value_or(0.0);
    };
    std::int32_t model_id = kFullOpencvId;
    std::vector<double> params;
    switch (camera.model) {
      case CameraModel::kSphereCamera:
        // One sphere camera refuses the whole export, and as nothing has been written yet, the
        // destination stays as it was.
        return std::unexpected(FileIoError::InvalidData(fmt::format(
            "camera {} is a raw {} (equirectangular) camera, which has no {} form; sphere models "
            "must be exported through the cubic projection before they reach an exporter",
            camera.camera_id, "SPHERE_CAMERA", "FULL_OPENCV")));
      case CameraModel::kScaramuzza:
        model_id = camera_model_entry(camera.model).engine_id;
        params = camera.params;
        break;
      case CameraModel::kFrameBrownFull:
        // FULL_OPENCV's k4 divides, FRAME_BROWN_FULL's multiplies r^8: only
        // a zero k4 has a FULL_OPENCV form.
        if (value("param.k4") != 0.0) {
          kept_brown_full.push_back(camera.camera_id);
          model_id = camera_model_entry(camera.model).engine_id;
          params = camera.params;
          break;
        }
        // With a zero k4 the r^8 term vanishes, and the remaining terms are the numerator and
        // tangential part of FULL_OPENCV.
        [[fallthrough]];
      default:
        // p1 and p2 come before k3, unlike in kPerspectiveKeys. Parameters the model lacks become
        // 0, so without k4 to k6 the denominator is 1 and the projection is unchanged.
        params = {value("param.fx"), value("param.fy"), value("param.cx"), value("param.cy"),
                  value("param.k1"), value("param.k2"), value("param.p1"), value("param.p2"),
                  value("param.k3"), value("param.k4"), value("param.k5"), value("param.k6")};
        break;
    }
    // A FULL_OPENCV camera takes 4 + 4 + 8 + 8 + 12 * 8 = 120 bytes, so a file with one such
    // camera has 128 with the leading count.
    AppendLe<std::uint32_t>(out, camera.camera_id);
    AppendLe<std::int32_t>(out, model_id);
    AppendLe<std::uint64_t>(out, camera.width);
    AppendLe<std::uint64_t>(out, camera.height);
    for (double param : params) AppendLe<double>(out, param);
  }

  // The messages below are logged only once the file is in place.
  if (auto written = WriteWhole(destination, out); !written) return written;
  for (std::uint32_t camera_id : kept_brown_full) {
    log::Info(kCameraExportTarget,
              "Camera {} keeps its FRAME_BROWN_FULL model: its k4 term has no FULL_OPENCV form",
              camera_id);
  }
  log::Info(kCameraExportTarget, "Camera models rewritten for export (binary) at: {}",
            destination.string());
  return {};
}

}  // namespace corvane::common
