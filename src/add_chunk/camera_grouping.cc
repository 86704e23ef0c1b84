/*
 * Splits images into cameras by comparing a metadata key and fills in one ChunkCamera per group.
 * group_cameras gathers images under their keys in first-seen order, passes each group to
 * build_camera, then returns the images group by group with the new camera_id stamped on them.
 * group_video_cameras skips the split and treats the frames as one camera keyed by the first
 * frame. In build_camera a single representative image supplies the rung, the parameters and, for
 * the frame family, the model, so the other images influence only the shared metadata, the count
 * and the zoom warning.
 */
#include "src/add_chunk/camera_grouping.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "src/add_chunk/update_camera_command.h"
#include "src/common/chunk_helpers.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/unicode_space.h"

namespace corvane::add_chunk::camera_grouping {
namespace {

using common::CameraFamily;
using common::CameraModel;
using common::CameraPriorRung;
using common::ChunkCamera;
using common::ImageExtractedInformation;

// Counted in bytes, which equals characters here because sanitize_key emits only ASCII, so the cut
// cannot split a character.
constexpr std::size_t kNameBaseLength = 32;
// Relative tolerance: a focal length of 3000 px accepts deviations up to 15 px.
constexpr double kFocalTolerance = 0.005;

std::string_view FamilyTitle(CameraFamily family) {
  switch (family) {
    case CameraFamily::kFrame: return "Frame";
    case CameraFamily::kFisheye: return "Fisheye";
    case CameraFamily::kSphere: return "Sphere";
  }
  return "Frame";
}

// The byte length of the UTF-8 sequence at the start of `text`, or 0 when
// it does not decode.
std::size_t SequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in sanitize_key
  // guarantees that. Leads 0xC0 and 0xC1 are refused because they could only start overlong forms
  // of ASCII, and 0xF5 upward would lie beyond U+10FFFF.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                       : lead >= 0xE0 && lead < 0xF0               ? 3
                       : lead >= 0xF0 && lead < 0xF5               ? 4
                                                                   : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  const auto second = static_cast<unsigned char>(length > 1 ? text[1] : 0);
  // These four leads restrict the second byte further: 0xE0 and 0xF0 to exclude overlong forms,
  // 0xED to exclude surrogates, and 0xF4 to stay within U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) {
    return 0;
  }
  return length;
}

// `level` matters only for kC1, where it indexes the table unchecked. It must be 0 to 3, the range
// distortion_level returns.
CameraModel FrameModel(CameraPriorRung rung, int level) {
  switch (rung) {
    case CameraPriorRung::kC0: return CameraModel::kSimplePinhole;
    case CameraPriorRung::kC1: {
      static constexpr CameraModel kByLevel[] = {CameraModel::kSimplePinhole,
                                                 CameraModel::kSimpleRadial, CameraModel::kRadial,
                                                 CameraModel::kRadialExtended};
      return kByLevel[level];
    }
    case CameraPriorRung::kC2: return CameraModel::kFrameBrown;
    case CameraPriorRung::kC3: return CameraModel::kFrameBrownFull;
  }
  return CameraModel::kSimplePinhole;
}

CameraModel FamilyModel(CameraFamily family) {
  switch (family) {
    case CameraFamily::kFrame: return CameraModel::kSimplePinhole;
    case CameraFamily::kFisheye: return CameraModel::kScaramuzza;
    case CameraFamily::kSphere: return CameraModel::kSphereCamera;
  }
  return CameraModel::kSimplePinhole;
}

// The first image's value when every image has that same value.
std::optional<std::string> Shared(std::span<const GroupedImage> images,
                                  std::optional<std::string> ImageExtractedInformation::*field) {
  if (images.empty()) return std::nullopt;
  const std::optional<std::string>& first = images.front().info.*field;
  if (!first) return std::nullopt;
  for (const GroupedImage& image : images) {
    // An image that lacks the value counts as disagreeing, so one gap in the group clears the
    // field.
    if (image.info.*field != first) return std::nullopt;
  }
  return first;
}

// Picks the smallest pair of rung and distortion level, with rung deciding first. The strict
// comparison keeps the earliest image on a tie: equal rungs with levels 2, 1, 1 give index 1. An
// empty span also yields 0, so callers must rule that out before indexing.
std::size_t Representative(std::span<const GroupedImage> images) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < images.size(); ++i) {
    const auto candidate = std::pair(images[i].rung, distortion_level(images[i].info));
    if (candidate < std::pair(images[best].rung, distortion_level(images[best].info))) best = i;
  }
  return best;
}

void WarnAboutZoom(std::span<const GroupedImage> images, double focal) {
  // The floor of 1.0 keeps the tolerance at 0.005 px or more, even when the focal length is zero.
  const double tolerance = std::max(std::abs(focal), 1.0) * kFocalTolerance;
  const auto deviating = std::count_if(images.begin(), images.end(), [&](const GroupedImage& i) {
    // Written as a negated `<=` so that a NaN focal length counts as deviating; a plain `>` would
    // let it pass.
    return !(std::abs(i.info.prior_focal_length[0] - focal) <= tolerance);
  });
  if (deviating == 0) return;
  log::Warn(kCameraGroupingTarget,
            "{} of {} image(s) in this camera group disagree with its focal length of {:.2f} px "
            "(a zoom lens, most likely). One camera holds one configuration, so they all get "
            "this focal; zoom lenses are not supported yet",
            deviating, images.size(), focal);
}

std::vector<double> Parameters(CameraModel model, const GroupedImage& representative) {
  const ImageExtractedInformation& image = representative.info;
  // The image's own fisheye shape is used only above the kC0 case and when present; otherwise the
  // default shape stands in.
  const common::ScaramuzzaShape shape =
      representative.rung != CameraPriorRung::kC0 && image.prior_fisheye_shape
          ? *image.prior_fisheye_shape
          : default_fisheye_shape();
  update_camera_command::DistortionCoefficients distortion{
      image.prior_radial_distortion[0],     image.prior_radial_distortion[1],
      image.prior_radial_distortion[2],     image.prior_radial_distortion[3],
      image.prior_tangential_distortion[0], image.prior_tangential_distortion[1]};
  const auto keys = common::camera_parameter_keys(model);
  return update_camera_command::parameter_values(
      std::vector<std::string>(keys.begin(), keys.end()), image.prior_focal_length[0],
      image.prior_optical_center[0], image.prior_optical_center[1], distortion,
      {shape.a2, shape.a3, shape.a4, shape.c, shape.d, shape.e});
}

}  // namespace

common::ScaramuzzaShape default_fisheye_shape() {
  common::ScaramuzzaShape shape;
  shape.a2 = -1.0 / 3.0;
  shape.a4 = -1.0 / 45.0;
  shape.c = 1.0;
  return shape;
}

// Counts the leading non-zero radial coefficients, up to three, and stops at the first zero: {0.1,
// 0, 0.02} gives 1. The fourth coefficient and the tangential ones play no part.
int distortion_level(const ImageExtractedInformation& image) {
  const auto& k = image.prior_radial_distortion;
  if (k[0] == 0.0) return 0;
  if (k[1] == 0.0) return 1;
  if (k[2] == 0.0) return 2;
  return 3;
}

// Only the make and model text is trimmed, so stray outer spaces there do not split a group. Width
// and height belong to the key, so one device shooting at two resolutions becomes two cameras.
CameraGroupKey camera_group_key(const ImageExtractedInformation& image) {
  return CameraGroupKey{std::string(common::TrimUnicodeSpace(image.camera_make_model)),
                        image.camera_serial_number,
                        image.lens_model,
                        image.lens_serial_number,
                        image.image_width,
                        image.image_height};
}

// A valid multi-byte character becomes one underscore, while undecodable input yields one per
// byte: "Pro 5é" becomes "pro_5_".
std::string sanitize_key(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    const char c = text[0];
    if (length == 1 && c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (length == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
    // SequenceLength returns 0 for invalid input; stepping at least one byte keeps the loop from
    // running forever.
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  return out;
}

std::string camera_name(std::uint32_t id, std::string_view base_text) {
  const std::string sanitized = sanitize_key(base_text);
  std::string_view base = sanitized;
  const std::size_t first = base.find_first_not_of('_');
  // Text made only of underscores must be caught here, since substr would throw on npos.
  base = first == std::string_view::npos ? std::string_view()
                                         : base.substr(first, base.find_last_not_of('_') + 1 - first);
  // Outer underscores are stripped before the cut, so they don't use up the length, though a
  // shortened name may still end in one. With id 3, " Pro 5é" becomes "camera_3_pro_5".
  base = base.substr(0, kNameBaseLength);
  if (base.empty()) return fmt::format("camera_{}", id);
  return fmt::format("camera_{}_{}", id, base);
}

ChunkCamera build_camera(std::uint32_t camera_id, const CameraGroupKey& key,
                         std::span<const GroupedImage> images, CameraFamily family,
                         const std::optional<std::filesystem::path>& video_path) {
  ChunkCamera camera;
  camera.camera_id = camera_id;
  std::string base = key.make_model;
  if (video_path) {
    const std::string stem = video_path->stem().string();
    // A video stem that is empty or not valid UTF-8 leaves the make and model as the name base.
    if (!stem.empty() && common::IsValidUtf8(stem)) {
      base = stem;
    }
  }
  camera.camera_name = camera_name(camera_id, base);
  camera.family = family;
  camera.camera_make_model = key.make_model;
  // These four fields are not part of the grouping key, so they can differ within a group and are
  // kept only when unanimous.
  camera.camera_make = Shared(images, &ImageExtractedInformation::camera_make);
  camera.camera_model_name = Shared(images, &ImageExtractedInformation::camera_model_name);
  camera.drone_model = Shared(images, &ImageExtractedInformation::drone_model);
  camera.drone_serial_number = Shared(images, &ImageExtractedInformation::drone_serial_number);
  camera.camera_serial_number = key.camera_serial_number;
  camera.lens_model = key.lens_model;
  camera.lens_serial_number = key.lens_serial_number;
  camera.width = key.width;
  camera.height = key.height;
  camera.image_count = images.size();
  if (video_path) camera.source_video_path = video_path->string();
  camera.model = FamilyModel(family);
  // Without images there is no representative to index, so the camera keeps the family's default
  // model and gets no parameters.
  if (images.empty()) return camera;

  const GroupedImage& representative = images[Representative(images)];
  camera.prior_rung = representative.rung;
  if (family == CameraFamily::kSphere) {
    // Derived from the image size alone: 5760 × 2880 gives {1, 2880, 1440}. Dividing by 2.0 keeps
    // the half pixel for odd sizes.
    camera.params = {1.0, key.width / 2.0, key.height / 2.0};
    return camera;
  }
  if (family == CameraFamily::kFrame) {
    // Only the frame family refines its model by rung and distortion; fisheye keeps the one from
    // FamilyModel.
    camera.model = FrameModel(representative.rung, distortion_level(representative.info));
  }
  WarnAboutZoom(images, representative.info.prior_focal_length[0]);
  camera.params = Parameters(camera.model, representative);
  return camera;
}

CameraGrouping group_cameras(std::span<const GroupedImage> images, CameraFamily family) {
  // `keys` and `groups` run in parallel: the images in groups[i] share keys[i]. Both must grow
  // together.
  std::vector<CameraGroupKey> keys;
  std::vector<std::vector<GroupedImage>> groups;
  for (const GroupedImage& image : images) {
    CameraGroupKey key = camera_group_key(image.info);
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found != keys.end()) {
      groups[found - keys.begin()].push_back(image);
    } else {
      keys.push_back(std::move(key));
      groups.push_back({image});
    }
  }
  CameraGrouping out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Ids start at 1 and follow first appearance. Images with keys A, B, A give A id 1 and B id 2,
    // and come out in the order A, A, B.
    const auto id = static_cast<std::uint32_t>(g + 1);
    out.cameras.push_back(build_camera(id, keys[g], groups[g], family, std::nullopt));
    for (GroupedImage& image : groups[g]) {
      image.info.camera_id = id;
      // The move empties the group's copy, so it has to come after build_camera has read the
      // group. The caller's images stay untouched because the groups hold copies.
      out.images.push_back(std::move(image.info));
    }
  }
  log::Info(kCameraGroupingTarget, "Camera split: {} image(s) resolved to {} camera(s) in the {} family",
            images.size(), out.cameras.size(), FamilyTitle(family));
  for (const ChunkCamera& camera : out.cameras) {
    log::Info(kCameraGroupingTarget, "  camera {} `{}`: {} × {}, {} image(s), rung {}, model {}, params [{}]",
              camera.camera_id, camera.camera_name, camera.width, camera.height,
              camera.image_count, common::enum_name(camera.prior_rung),
              common::camera_model_entry(camera.model).engine_name,
              fmt::join(camera.params, ", "));
  }
  return out;
}

ChunkCamera group_video_cameras(std::uint32_t camera_id, std::span<const GroupedImage> frames,
                                CameraFamily family, const std::filesystem::path& video_path,
                                std::optional<double> frame_rate,
                                std::optional<common::DateTime> creation_time,
                                std::optional<common::DateTime> manual_start) {
  // Later frames are not compared with this key; they join the camera regardless. No frames means
  // a default key, which build_camera accepts.
  const CameraGroupKey key = frames.empty() ? CameraGroupKey{} : camera_group_key(frames[0].info);
  ChunkCamera camera = build_camera(camera_id, key, frames, family, video_path);
  camera.video_frame_rate = frame_rate;
  camera.video_creation_timestamp = creation_time;
  camera.manual_timestamp_override = manual_start;
  return camera;
}

bool image_before(const ImageExtractedInformation& a, const ImageExtractedInformation& b) {
  // Images with a timestamp sort ahead of those without one.
  if (a.timestamp.has_value() != b.timestamp.has_value()) return a.timestamp.has_value();
  if (a.timestamp && *a.timestamp != *b.timestamp) {
    return std::pair(a.timestamp->seconds, a.timestamp->nanoseconds) <
           std::pair(b.timestamp->seconds, b.timestamp->nanoseconds);
  }
  // Reached when neither image has a timestamp or both timestamps compare equal, so the name
  // breaks the tie.
  return a.image_name < b.image_name;
}

void sort_images(std::vector<ImageExtractedInformation>& images) {
  // Stability keeps images that tie on both time and name in their incoming order.
  std::stable_sort(images.begin(), images.end(), image_before);
}

}  // namespace corvane::add_chunk::camera_grouping
