/*
 * Stores one reconstruction as maps keyed by id and keeps their cross-links consistent. Frames
 * point to rigs, and images to cameras and frames, so rigs and cameras must be added before
 * frames, and frames before images. An observation is recorded twice, in the point's track and in
 * the image's keypoint, and most point edits update both together. Registration is a list of frame
 * ids kept apart from the pose itself, so a frame may lose its pose and still be listed. The
 * remaining methods transform, crop, prune, measure or colour the model on top of these links.
 */
#include "sfmkit/scene/reconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "sfmkit/geometry/normalization.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// A const map deduces a const result, so the same template serves both the const and the mutable
// accessors.
template <typename Map>
auto& LookUp(Map& map, uint64_t id, const char* what) {
  const auto it = map.find(id);
  if (it == map.end()) {
    throw std::out_of_range(
        FormatString("%s with ID %llu does not exist", what, static_cast<unsigned long long>(id)));
  }
  return it->second;
}

}  // namespace

Reconstruction::Reconstruction(const Reconstruction& other)
    : rigs_(other.rigs_),
      cameras_(other.cameras_),
      frames_(other.frames_),
      images_(other.images_),
      points3D_(other.points3D_),
      reg_frame_ids_(other.reg_frame_ids_),
      max_point3D_id_(other.max_point3D_id_) {
  // Pointers taken over from `other` would lead into its maps, so they are rebuilt once all maps
  // of this object are filled.
  RebindPointers();
}

Reconstruction& Reconstruction::operator=(const Reconstruction& other) {
  if (this != &other) {
    rigs_ = other.rigs_;
    cameras_ = other.cameras_;
    frames_ = other.frames_;
    images_ = other.images_;
    points3D_ = other.points3D_;
    reg_frame_ids_ = other.reg_frame_ids_;
    max_point3D_id_ = other.max_point3D_id_;
    RebindPointers();
  }
  return *this;
}

// Derives each pointer from the stored id, so the ids are what counts. An id without an entry in
// its map makes the accessor throw std::out_of_range.
void Reconstruction::RebindPointers() {
  for (auto& [frame_id, frame] : frames_) {
    frame.ResetRigPtr();
    if (frame.HasRigId()) frame.SetRigPtr(&Rig(frame.RigId()));
  }
  for (auto& [image_id, image] : images_) {
    image.ResetCameraPtr();
    image.ResetFramePtr();
    if (image.HasCameraId()) image.SetCameraPtr(&Camera(image.CameraId()));
    if (image.HasFrameId()) image.SetFramePtr(&Frame(image.FrameId()));
  }
}

size_t Reconstruction::NumRegImages() const {
  size_t num = 0;
  for (const frame_t frame_id : reg_frame_ids_) {
    const class Frame& frame = Frame(frame_id);
    if (!frame.HasPose()) continue;
    for ([[maybe_unused]] const image_t image_id : frame.ImageIds()) ++num;
  }
  return num;
}

// Keeps registration order and does not ask for a pose, whereas NumRegImages skips frames without
// one.
std::vector<image_t> Reconstruction::RegImageIds() const {
  std::vector<image_t> ids;
  for (const frame_t frame_id : reg_frame_ids_) {
    for (const image_t image_id : Frame(frame_id).ImageIds()) ids.push_back(image_id);
  }
  return ids;
}

const class Rig& Reconstruction::Rig(rig_t id) const { return LookUp(rigs_, id, "Rig"); }
class Rig& Reconstruction::Rig(rig_t id) { return LookUp(rigs_, id, "Rig"); }
const struct Camera& Reconstruction::Camera(camera_t id) const {
  return LookUp(cameras_, id, "Camera");
}
struct Camera& Reconstruction::Camera(camera_t id) { return LookUp(cameras_, id, "Camera"); }
const class Frame& Reconstruction::Frame(frame_t id) const { return LookUp(frames_, id, "Frame"); }
class Frame& Reconstruction::Frame(frame_t id) { return LookUp(frames_, id, "Frame"); }
const class Image& Reconstruction::Image(image_t id) const { return LookUp(images_, id, "Image"); }
class Image& Reconstruction::Image(image_t id) { return LookUp(images_, id, "Image"); }
const struct Point3D& Reconstruction::Point3D(point3D_t id) const {
  return LookUp(points3D_, id, "Point3D");
}
struct Point3D& Reconstruction::Point3D(point3D_t id) { return LookUp(points3D_, id, "Point3D"); }

bool Reconstruction::IsFrameRegistered(frame_t frame_id) const {
  return std::find(reg_frame_ids_.begin(), reg_frame_ids_.end(), frame_id) !=
         reg_frame_ids_.end();
}

void Reconstruction::AddRig(class Rig rig) {
  const rig_t rig_id = rig.RigId();
  // emplace leaves an existing entry alone and reports false, so a duplicate id fails the check
  // instead of replacing a rig that frames may point to.
  THROW_CHECK(rigs_.emplace(rig_id, std::move(rig)).second);
}

void Reconstruction::AddCamera(struct Camera camera) {
  const camera_t camera_id = camera.camera_id;
  THROW_CHECK(camera.VerifyParams());
  THROW_CHECK(cameras_.emplace(camera_id, std::move(camera)).second);
}

void Reconstruction::AddFrame(class Frame frame) {
  THROW_CHECK(frame.HasRigId());
  class Rig& rig = Rig(frame.RigId());
  if (frame.HasRigPtr()) {
    // A frame still tied to a rig of another reconstruction is rejected here, which is why Crop
    // and SetRigsAndFrames reset the pointer before calling.
    THROW_CHECK(frame.RigPtr() == &rig);
  } else {
    frame.SetRigPtr(&rig);
  }
  // Pose and id are read before the move below, after which `frame` must not be used. A posed
  // frame registers itself, and a later RegisterFrame call for it changes nothing.
  const bool has_pose = frame.HasPose();
  const frame_t frame_id = frame.FrameId();
  THROW_CHECK(frames_.emplace(frame_id, std::move(frame)).second);
  if (has_pose) {
    THROW_CHECK_NE(frame_id, kInvalidFrameId);
    RegisterFrame(frame_id);
  }
}

// The camera and the frame must already exist, and pointers the image brings along must lead to
// this object's entries. The frame's own list of image ids is not extended here, so the frame has
// to name the image already.
void Reconstruction::AddImage(class Image image) {
  THROW_CHECK(image.HasCameraId());
  struct Camera& camera = Camera(image.CameraId());
  if (image.HasCameraPtr()) {
    THROW_CHECK(image.CameraPtr() == &camera);
  } else {
    image.SetCameraPtr(&camera);
  }
  THROW_CHECK(image.HasFrameId());
  class Frame& frame = Frame(image.FrameId());
  if (image.HasFramePtr()) {
    THROW_CHECK(image.FramePtr() == &frame);
  } else {
    image.SetFramePtr(&frame);
  }
  const image_t image_id = image.ImageId();
  THROW_CHECK(images_.emplace(image_id, std::move(image)).second);
}

// Stores the point without touching any keypoint, so the images must carry matching point ids by
// other means. Raising the maximum keeps later ids fresh: after id 40 is stored in a model whose
// highest was 12, AddPoint3D continues with 41.
void Reconstruction::AddPoint3DWithId(point3D_t point3D_id, struct Point3D point3D) {
  max_point3D_id_ = std::max(max_point3D_id_, point3D_id);
  THROW_CHECK(points3D_.emplace(point3D_id, std::move(point3D)).second);
}

point3D_t Reconstruction::AddPoint3D(const Eigen::Vector3d& xyz, class Track track,
                                     const Eigen::Matrix<uint8_t, 3, 1>& color) {
  // Deleting points does not lower the counter, so the id of a deleted point is not handed out
  // again.
  const point3D_t point3D_id = ++max_point3D_id_;
  THROW_CHECK(!ExistsPoint3D(point3D_id));
  for (const TrackElement& track_el : track.Elements()) {
    class Image& image = Image(track_el.image_id);
    // A keypoint can observe one point at most. A track that lists the same keypoint twice also
    // fails here, because its first occurrence has already set the link.
    THROW_CHECK(!image.Point2D(track_el.point2D_idx).HasPoint3D());
    image.SetPoint3DForPoint2D(track_el.point2D_idx, point3D_id);
    THROW_CHECK_LE(image.NumPoints3D(), image.NumPoints2D());
  }
  struct Point3D& point3D = points3D_[point3D_id];
  point3D.xyz = xyz;
  point3D.color = color;
  point3D.error = -1.0;
  point3D.track = std::move(track);
  return point3D_id;
}

// Links the keypoint and extends the track, but leaves the position and mean error of the point as
// they were. UpdatePoint3DErrors refreshes the error.
void Reconstruction::AddObservation(point3D_t point3D_id, const TrackElement& track_el) {
  class Image& image = Image(track_el.image_id);
  THROW_CHECK(!image.Point2D(track_el.point2D_idx).HasPoint3D());
  image.SetPoint3DForPoint2D(track_el.point2D_idx, point3D_id);
  THROW_CHECK_LE(image.NumPoints3D(), image.NumPoints2D());
  Point3D(point3D_id).track.AddElement(track_el);
}

void Reconstruction::DeletePoint3D(point3D_t point3D_id) {
  // This reference lives inside the point, so the erase has to come after the loop that clears the
  // keypoints.
  const class Track& track = Point3D(point3D_id).track;
  for (const TrackElement& track_el : track.Elements()) {
    Image(track_el.image_id).ResetPoint3DForPoint2D(track_el.point2D_idx);
  }
  points3D_.erase(point3D_id);
}

void Reconstruction::DeleteObservation(image_t image_id, point2D_t point2D_idx) {
  class Image& image = Image(image_id);
  // The keypoint must have a 3D point, since looking up the invalid id throws. Callers that scan
  // keypoints test HasPoint3D first.
  const point3D_t point3D_id = image.Point2D(point2D_idx).point3D_id;
  struct Point3D& point3D = Point3D(point3D_id);
  // One remaining view cannot fix a position. A track of three shrinks to two and survives, while
  // a track of two is deleted whole, which also clears the keypoint in the other image.
  if (point3D.track.Length() <= 2) {
    DeletePoint3D(point3D_id);
    return;
  }
  point3D.track.DeleteElement(image_id, point2D_idx);
  image.ResetPoint3DForPoint2D(point2D_idx);
}

point3D_t Reconstruction::MergePoints3D(point3D_t point3D_id1, point3D_t point3D_id2) {
  const struct Point3D& point1 = Point3D(point3D_id1);
  const struct Point3D& point2 = Point3D(point3D_id2);
  const double weight1 = static_cast<double>(point1.track.Length());
  const double weight2 = static_cast<double>(point2.track.Length());
  const double weight = weight1 + weight2;
  // Weighting by track length favours the better observed point. With tracks of 3 and 1 and x at 0
  // and 4, the merged x is (3 * 0 + 1 * 4) / 4 = 1.
  const Eigen::Vector3d xyz = (weight1 * point1.xyz + weight2 * point2.xyz) / weight;
  const Eigen::Vector3d color_sum =
      (weight1 * point1.color.cast<double>() + weight2 * point2.color.cast<double>()) / weight;
  // The cast truncates, so a mean of 127.9 is stored as 127.
  const Eigen::Matrix<uint8_t, 3, 1> color = color_sum.cast<uint8_t>();
  class Track merged;
  merged.Reserve(point1.track.Length() + point2.track.Length());
  merged.AddElements(point1.track.Elements());
  merged.AddElements(point2.track.Elements());
  // Everything needed is copied out by now, because `point1` and `point2` refer to entries that
  // vanish here. The deletions must also precede AddPoint3D, which demands keypoints without a
  // point. The result has a new id, and both old ids become invalid.
  DeletePoint3D(point3D_id1);
  DeletePoint3D(point3D_id2);
  return AddPoint3D(xyz, std::move(merged), color);
}

void Reconstruction::RegisterFrame(frame_t frame_id) {
  THROW_CHECK(Frame(frame_id).HasPose());
  if (!IsFrameRegistered(frame_id)) reg_frame_ids_.push_back(frame_id);
}

void Reconstruction::DeRegisterFrame(frame_t frame_id) {
  class Frame& frame = Frame(frame_id);
  std::vector<image_t> image_ids;
  for (const image_t image_id : frame.ImageIds()) image_ids.push_back(image_id);
  for (const image_t image_id : image_ids) {
    class Image& image = Image(image_id);
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      // Tested afresh for each keypoint, since deleting a short track may clear others too. If a
      // two-element track holds keypoints 4 and 9 of this image, the deletion at 4 also frees 9.
      if (image.Point2D(idx).HasPoint3D()) DeleteObservation(image_id, idx);
    }
  }
  // The frame and its images stay in the maps without a pose; PruneUnregistered is what removes
  // them.
  frame.ResetPose();
  reg_frame_ids_.erase(std::remove(reg_frame_ids_.begin(), reg_frame_ids_.end(), frame_id),
                       reg_frame_ids_.end());
}

// Replaces all rigs and frames while keeping cameras, images and points. The registration list is
// rebuilt by AddFrame from the new frames that have a pose, in the order given.
void Reconstruction::SetRigsAndFrames(std::vector<class Rig> rigs,
                                      std::vector<class Frame> frames) {
  rigs_.clear();
  rigs_.reserve(rigs.size());
  for (class Rig& rig : rigs) AddRig(std::move(rig));

  frames_.clear();
  frames_.reserve(frames.size());
  reg_frame_ids_.clear();
  std::unordered_map<image_t, frame_t> image_to_frame_ids;
  // The image-to-frame table is built before the next loop moves the frames away. The check makes
  // sure that no image is claimed by two frames.
  for (const class Frame& frame : frames) {
    for (const data_t& data_id : frame.DataIds()) {
      if (data_id.sensor_id.type != SensorType::CAMERA) continue;
      THROW_CHECK(image_to_frame_ids.emplace(data_id.id, frame.FrameId()).second);
    }
  }
  for (class Frame& frame : frames) {
    frame.ResetRigPtr();
    AddFrame(std::move(frame));
  }
  for (auto& [image_id, image] : images_) {
    image.ResetFramePtr();
    // Each stored image must be listed by one of the new frames; otherwise at() throws
    // std::out_of_range.
    image.SetFrameId(image_to_frame_ids.at(image_id));
    image.SetFramePtr(&Frame(image.FrameId()));
  }
}

// Selects by pose rather than by the registration list. Tracks are not searched for the erased
// images, so frames without a pose must have given up their observations beforehand, as
// DeRegisterFrame arranges.
void Reconstruction::PruneUnregistered() {
  std::unordered_set<camera_t> used_camera_ids;
  std::unordered_set<rig_t> used_rig_ids;
  for (auto it = frames_.begin(); it != frames_.end();) {
    const class Frame& frame = it->second;
    if (frame.HasPose()) {
      for (const image_t image_id : frame.ImageIds()) {
        // A frame may list images that the reconstruction does not hold, so a missing one is
        // passed over.
        const auto image_it = images_.find(image_id);
        if (image_it != images_.end()) used_camera_ids.insert(image_it->second.CameraId());
      }
      used_rig_ids.insert(frame.RigId());
      ++it;
    } else {
      for (const image_t image_id : frame.ImageIds()) images_.erase(image_id);
      it = frames_.erase(it);
    }
  }
  // Rigs and cameras go last, when all remaining frames have reported what they use; one shared by
  // a posed and an unposed frame therefore survives.
  std::erase_if(rigs_, [&](const auto& kv) { return used_rig_ids.count(kv.first) == 0; });
  std::erase_if(cameras_, [&](const auto& kv) { return used_camera_ids.count(kv.first) == 0; });
  for (auto& [point3D_id, point3D] : points3D_) point3D.track.Compress();
}

std::tuple<Eigen::Vector3d, Eigen::Vector3d, Eigen::Vector3d>
Reconstruction::ComputeBoundsAndCentroid(double min_percentile, double max_percentile,
                                         bool use_images) const {
  std::vector<double> coords[3];
  auto add = [&coords](const Eigen::Vector3d& p) {
    for (int axis = 0; axis < 3; ++axis) coords[axis].push_back(p(axis));
  };
  if (use_images) {
    for (const image_t image_id : RegImageIds()) add(Image(image_id).ProjectionCenter());
  } else {
    for (const auto& [point3D_id, point3D] : points3D_) add(point3D.xyz);
  }
  // Registered frames without images give no centres either.
  if (coords[0].empty()) {
    return {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  }
  return NormalizePointsPercentile(min_percentile, max_percentile, std::move(coords[0]),
                                   std::move(coords[1]), std::move(coords[2]));
}

Sim3d Reconstruction::Normalize(bool fixed_scale, double extent, double min_percentile,
                                double max_percentile) {
  THROW_CHECK_GT(extent, 0);
  // A single frame has no extent to scale by, so the model stays unchanged and the identity is
  // returned.
  if (reg_frame_ids_.size() < 2) return Sim3d();
  const auto [lower, upper, centroid] =
      ComputeBoundsAndCentroid(min_percentile, max_percentile, /*use_images=*/true);
  double scale = 1;
  if (!fixed_scale) {
    const double diagonal = (upper - lower).norm();
    // Coinciding camera centres give a diagonal of zero; the scale then stays 1 and the model is
    // only shifted.
    if (diagonal >= std::numeric_limits<double>::epsilon()) scale = extent / diagonal;
  }
  // Maps p to scale * (p - centroid), which puts the centroid at the origin. With extent 10,
  // diagonal 4 and centroid (2, 0, 0), the scale is 2.5 and the translation (-5, 0, 0), so a
  // camera at x = 4 lands at x = 5.
  const Sim3d tform(scale, Eigen::Quaterniond::Identity(), -scale * centroid);
  Transform(tform);
  return tform;
}

void Reconstruction::Transform(const Sim3d& new_from_old_world) {
  const double scale = new_from_old_world.scale;
  for (auto& [rig_id, rig] : rigs_) {
    std::vector<sensor_t> sensor_ids;
    for (const auto& [sensor_id, sensor_from_rig] : rig.NonRefSensors()) {
      sensor_ids.push_back(sensor_id);
    }
    for (const sensor_t& sensor_id : sensor_ids) {
      std::optional<Rigid3d>& sensor_from_rig = rig.SensorFromRig(sensor_id);
      // Offsets inside a rig do not depend on where the world origin lies or how it is turned, so
      // only their length follows the scale.
      if (sensor_from_rig) sensor_from_rig->translation *= scale;
    }
  }
  const Sim3d old_from_new_world = Inverse(new_from_old_world);
  for (auto& [frame_id, frame] : frames_) {
    if (!frame.HasPose()) continue;
    const Rigid3d& rig_from_world = frame.RigFromWorld();
    // This product carries the inverse scale, which a rigid pose cannot hold. Multiplying the
    // translation by the scale below removes it. With scale 2 and no shift, a rig translation of z
    // = 5 becomes 10; a point at z = 1 moves to 2, its depth goes from 6 to 12, and its projection
    // stays the same.
    const Sim3d rig_from_new_world =
        Sim3d(1, rig_from_world.rotation, rig_from_world.translation) * old_from_new_world;
    frame.SetRigFromWorld(
        Rigid3d(rig_from_new_world.rotation, scale * rig_from_new_world.translation));
  }
  for (auto& [point3D_id, point3D] : points3D_) {
    point3D.xyz = new_from_old_world * point3D.xyz;
  }
}

// Copies all rigs, cameras, frames and images, adds just the points inside the box, and finally
// deregisters the frames that observe none of them. The kept points receive new ids and lose their
// error value.
Reconstruction Reconstruction::Crop(
    const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bbox) const {
  Reconstruction cropped;
  for (const auto& [rig_id, rig] : rigs_) cropped.AddRig(rig);
  for (const auto& [camera_id, camera] : cameras_) cropped.AddCamera(camera);
  for (const auto& [frame_id, frame] : frames_) {
    class Frame copy = frame;
    copy.ResetRigPtr();
    cropped.AddFrame(std::move(copy));
  }
  for (const auto& [image_id, image] : images_) {
    // Built field by field so that it holds no pointers into the source; AddImage then links it to
    // the cropped model.
    class Image copy;
    copy.SetImageId(image.ImageId());
    copy.SetName(image.Name());
    if (image.HasCameraId()) copy.SetCameraId(image.CameraId());
    if (image.HasFrameId()) copy.SetFrameId(image.FrameId());
    std::vector<struct Point2D> points2D = image.Points2D();
    // The keypoints must start without points, because AddPoint3D below rejects occupied ones and
    // sets the new ids itself.
    for (struct Point2D& point2D : points2D) point2D.point3D_id = kInvalidPoint3DId;
    copy.SetPoints2D(points2D);
    cropped.AddImage(std::move(copy));
  }
  std::unordered_set<frame_t> used_frame_ids;
  for (const auto& [point3D_id, point3D] : points3D_) {
    // Both box limits are inclusive on each axis.
    if ((point3D.xyz.array() >= bbox.first.array()).all() &&
        (point3D.xyz.array() <= bbox.second.array()).all()) {
      for (const TrackElement& track_el : point3D.track.Elements()) {
        used_frame_ids.insert(Image(track_el.image_id).FrameId());
      }
      cropped.AddPoint3D(point3D.xyz, point3D.track, point3D.color);
    }
  }
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : cropped.frames_) {
    if (used_frame_ids.count(frame_id) == 0) frame_ids.push_back(frame_id);
  }
  // Ids not in the used set have no observations in the cropped model, so this drops their poses
  // without costing any point.
  for (const frame_t frame_id : frame_ids) cropped.DeRegisterFrame(frame_id);
  return cropped;
}

// Scans all images, so a call takes linear time. The pointer refers to the stored image and ends
// with it.
const class Image* Reconstruction::FindImageWithName(const std::string& name) const {
  for (const auto& [image_id, image] : images_) {
    if (image.Name() == name) return &image;
  }
  return nullptr;
}

std::vector<std::pair<image_t, image_t>> Reconstruction::FindCommonRegImageIds(
    const Reconstruction& other) const {
  std::vector<std::pair<image_t, image_t>> common;
  // Pairs images by name, as ids may differ between two reconstructions. Each pair holds this
  // model's id first and the other's second.
  for (const image_t image_id : RegImageIds()) {
    const class Image* other_image = other.FindImageWithName(Image(image_id).Name());
    if (other_image != nullptr && other_image->FramePtr()->HasPose()) {
      common.emplace_back(image_id, other_image->ImageId());
    }
  }
  return common;
}

double Reconstruction::ComputeMeanTrackLength() const {
  if (points3D_.empty()) return 0;
  double num_observations = 0;
  // Counts linked keypoints of registered images rather than summing track lengths, so
  // observations in unregistered images do not contribute. For 100 such keypoints and 25 points
  // the result is 4.
  for (const image_t image_id : RegImageIds()) num_observations += Image(image_id).NumPoints3D();
  return num_observations / static_cast<double>(points3D_.size());
}

double Reconstruction::ComputeMeanObservationsPerRegImage() const {
  const size_t num_reg_images = NumRegImages();
  if (num_reg_images == 0) return 0;
  double num_observations = 0;
  for (const image_t image_id : RegImageIds()) num_observations += Image(image_id).NumPoints3D();
  return num_observations / static_cast<double>(num_reg_images);
}

void Reconstruction::UpdatePoint3DErrors() {
  for (auto& [point3D_id, point3D] : points3D_) {
    if (point3D.track.Length() == 0) {
      point3D.error = 0;
      continue;
    }
    // Observations of absent images or unposed frames cannot be measured and
    // are skipped; a point with none left has no error (-1).
    double sum = 0;
    size_t num_measured = 0;
    for (const TrackElement& track_el : point3D.track.Elements()) {
      if (!ExistsImage(track_el.image_id)) continue;
      const class Image& image = Image(track_el.image_id);
      if (!image.HasPose()) continue;
      // The root is taken per observation, which makes the result a mean distance and not a root
      // mean square: errors of 1 and 3 pixels give 2, not 2.24.
      sum += std::sqrt(CalculateSquaredReprojectionError(image.Point2D(track_el.point2D_idx).xy,
                                                         point3D.xyz, image.CamFromWorld(),
                                                         *image.CameraPtr()));
      ++num_measured;
    }
    point3D.error = num_measured > 0 ? sum / static_cast<double>(num_measured) : -1.0;
  }
}

void Reconstruction::ExtractColorsForAllImages(const std::string& path) {
  std::unordered_map<point3D_t, Eigen::Vector3d> color_sums;
  std::unordered_map<point3D_t, size_t> color_counts;
  for (const image_t image_id : RegImageIds()) {
    const class Image& image = Image(image_id);
    const std::string image_path = (std::filesystem::path(path) / image.Name()).string();
    Bitmap bitmap;
    if (!bitmap.Read(image_path, /*as_rgb=*/true)) {
      LOG(WARNING) << "Could not read image " << image.Name() << " at path " << image_path;
      // An unreadable image is skipped, and its points can still take their colour from other
      // images.
      continue;
    }
    for (const struct Point2D& point2D : image.Points2D()) {
      if (!point2D.HasPoint3D()) continue;
      BitmapColor<float> color;
      // Keypoints have their origin at the corner of the first pixel, the
      // bitmap at its centre.
      if (bitmap.InterpolateBilinear(point2D.xy(0) - 0.5, point2D.xy(1) - 0.5, &color)) {
        // try_emplace starts the sum at zero on the first sample and returns the existing sum
        // afterwards. Sum and count grow only for samples the bitmap could deliver, so the count
        // is at least 1 wherever a sum exists.
        Eigen::Vector3d& sum = color_sums.try_emplace(point2D.point3D_id, 0, 0, 0).first->second;
        sum += Eigen::Vector3d(color.r, color.g, color.b);
        color_counts[point2D.point3D_id] += 1;
      }
    }
  }
  for (auto& [point3D_id, point3D] : points3D_) {
    const auto it = color_sums.find(point3D_id);
    if (it == color_sums.end()) {
      // A point without any sample turns black, even if it had a colour before.
      point3D.color.setZero();
      continue;
    }
    const Eigen::Vector3d mean = it->second / static_cast<double>(color_counts.at(point3D_id));
    for (int c = 0; c < 3; ++c) {
      point3D.color(c) = static_cast<uint8_t>(std::clamp(std::round(mean(c)), 0.0, 255.0));
    }
  }
}

void Reconstruction::CreateImageDirs(const std::string& path) const {
  std::set<std::filesystem::path> dirs;
  for (const auto& [image_id, image] : images_) {
    const std::vector<std::string> parts = SplitString(image.Name(), "/");
    std::filesystem::path dir = path;
    // Stops before the last part, which is the file name: "a/b/c.jpg" yields the directories a and
    // a/b, and a name without a slash yields none.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      dir /= parts[i];
      dirs.insert(dir);
    }
  }
  for (const std::filesystem::path& dir : dirs) CreateDirIfNotExists(dir, /*recursive=*/true);
}

void Reconstruction::Read(const std::string& path) {
  const std::filesystem::path dir(path);
  // Binary wins when both formats are complete, and an incomplete binary set falls through to
  // text. Rig and frame files do not influence the choice.
  if (ExistsFile(dir / "cameras.bin") && ExistsFile(dir / "images.bin") &&
      ExistsFile(dir / "points3D.bin")) {
    ReadBinary(path);
  } else if (ExistsFile(dir / "cameras.txt") && ExistsFile(dir / "images.txt") &&
             ExistsFile(dir / "points3D.txt")) {
    ReadText(path);
  } else {
    THROW_ERROR() << "rigs, cameras, frames, images, points3D files do not exist at " << path;
  }
}

size_t ReconstructionManager::Add() {
  reconstructions_.push_back(std::make_shared<Reconstruction>());
  // The returned index holds only until an earlier reconstruction is deleted.
  return reconstructions_.size() - 1;
}

void ReconstructionManager::Delete(size_t idx) {
  THROW_CHECK_LT(idx, reconstructions_.size());
  // Later entries move down by one, so after deleting index 0 of three, the former index 2 is 1. A
  // reconstruction still held through another shared pointer lives on.
  reconstructions_.erase(reconstructions_.begin() + static_cast<std::ptrdiff_t>(idx));
}

}  // namespace sfmkit
