// The sparse model in memory: rigs, cameras, frames, images and 3D points,
// the registered frames and the largest 3D point id issued.
//
// The reconstruction owns its records by id and keeps their pointers
// (image -> camera, image -> frame, frame -> rig) bound to its own entries.
// The maps are node-based, so an entry's address stays valid until it is
// removed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/geometry/sim3.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/frame.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/scene/point3d.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/scene/track.h"
#include "sfmkit/scene/types.h"
#include "sfmkit/sensor/rig.h"

namespace sfmkit {

class Reconstruction {
 public:
  Reconstruction() = default;
  // Copies rebind every pointer to the copy's own records.
  Reconstruction(const Reconstruction& other);
  Reconstruction& operator=(const Reconstruction& other);
  Reconstruction(Reconstruction&&) = default;
  Reconstruction& operator=(Reconstruction&&) = default;

  size_t NumRigs() const { return rigs_.size(); }
  size_t NumCameras() const { return cameras_.size(); }
  size_t NumFrames() const { return frames_.size(); }
  size_t NumImages() const { return images_.size(); }
  size_t NumPoints3D() const { return points3D_.size(); }
  size_t NumRegFrames() const { return reg_frame_ids_.size(); }
  // Images of registered frames whose frame has a pose.
  size_t NumRegImages() const;

  const std::unordered_map<rig_t, class Rig>& Rigs() const { return rigs_; }
  const std::unordered_map<camera_t, struct Camera>& Cameras() const { return cameras_; }
  const std::unordered_map<frame_t, class Frame>& Frames() const { return frames_; }
  const std::unordered_map<image_t, class Image>& Images() const { return images_; }
  const std::unordered_map<point3D_t, struct Point3D>& Points3D() const { return points3D_; }
  // Mutable access to the values; do not insert or erase through these.
  std::unordered_map<camera_t, struct Camera>& Cameras() { return cameras_; }
  std::unordered_map<point3D_t, struct Point3D>& Points3D() { return points3D_; }

  // Registered frames in registration order.
  const std::vector<frame_t>& RegFrameIds() const { return reg_frame_ids_; }
  // Their images, frame by frame, within a frame in data-id order.
  std::vector<image_t> RegImageIds() const;
  point3D_t MaxPoint3DId() const { return max_point3D_id_; }

  // Lookups; an absent id throws std::out_of_range.
  const class Rig& Rig(rig_t rig_id) const;
  class Rig& Rig(rig_t rig_id);
  const struct Camera& Camera(camera_t camera_id) const;
  struct Camera& Camera(camera_t camera_id);
  const class Frame& Frame(frame_t frame_id) const;
  class Frame& Frame(frame_t frame_id);
  const class Image& Image(image_t image_id) const;
  class Image& Image(image_t image_id);
  const struct Point3D& Point3D(point3D_t point3D_id) const;
  struct Point3D& Point3D(point3D_t point3D_id);

  bool ExistsRig(rig_t rig_id) const { return rigs_.count(rig_id) > 0; }
  bool ExistsCamera(camera_t camera_id) const { return cameras_.count(camera_id) > 0; }
  bool ExistsFrame(frame_t frame_id) const { return frames_.count(frame_id) > 0; }
  bool ExistsImage(image_t image_id) const { return images_.count(image_id) > 0; }
  bool ExistsPoint3D(point3D_t point3D_id) const { return points3D_.count(point3D_id) > 0; }
  bool IsFrameRegistered(frame_t frame_id) const;

  void AddRig(class Rig rig);
  void AddCamera(struct Camera camera);
  // Binds the frame to its rig; a posed frame is registered.
  void AddFrame(class Frame frame);
  // Binds the image to its camera and frame.
  void AddImage(class Image image);
  // Inserts under a given id (file readers); raises the id counter.
  void AddPoint3DWithId(point3D_t point3D_id, struct Point3D point3D);
  // Inserts under the next id and links every observing keypoint to it.
  point3D_t AddPoint3D(const Eigen::Vector3d& xyz, class Track track,
                       const Eigen::Matrix<uint8_t, 3, 1>& color =
                           Eigen::Matrix<uint8_t, 3, 1>::Zero());
  void AddObservation(point3D_t point3D_id, const TrackElement& track_el);

  // Removes one observation; a point left with fewer than two goes entirely.
  void DeleteObservation(image_t image_id, point2D_t point2D_idx);
  void DeletePoint3D(point3D_t point3D_id);
  // Replaces two points by one at their track-weighted mean with both tracks.
  point3D_t MergePoints3D(point3D_t point3D_id1, point3D_t point3D_id2);

  void RegisterFrame(frame_t frame_id);
  // Removes the frame's observations, clears its pose and unlists it.
  void DeRegisterFrame(frame_t frame_id);

  // Replaces all rigs and frames and rebinds every image to its new frame.
  void SetRigsAndFrames(std::vector<class Rig> rigs, std::vector<class Frame> frames);

  // Removes unposed frames with their images, then unused rigs and cameras.
  void PruneUnregistered();

  // Scales and centres the model so that the percentile box of the camera
  // centres has the given diagonal; returns the applied transform.
  Sim3d Normalize(bool fixed_scale = false, double extent = 10.0, double min_percentile = 0.1,
                  double max_percentile = 0.9);
  // (lower corner, upper corner, centroid) of the point positions or of the
  // registered camera centres within the percentiles.
  std::tuple<Eigen::Vector3d, Eigen::Vector3d, Eigen::Vector3d> ComputeBoundsAndCentroid(
      double min_percentile, double max_percentile, bool use_images) const;
  void Transform(const Sim3d& new_from_old_world);
  // A copy with only the points inside the box (bounds included); frames
  // that see none of them are deregistered.
  Reconstruction Crop(const std::pair<Eigen::Vector3d, Eigen::Vector3d>& bbox) const;

  const class Image* FindImageWithName(const std::string& name) const;
  // (this image id, other image id) for registered images of this model whose
  // namesake in the other model is posed.
  std::vector<std::pair<image_t, image_t>> FindCommonRegImageIds(
      const Reconstruction& other) const;

  double ComputeMeanTrackLength() const;
  double ComputeMeanObservationsPerRegImage() const;
  // Mean reprojection error of every point over the observations of posed
  // images (0 for no track, -1 when none is posed).
  void UpdatePoint3DErrors();

  // Colours every point with the mean of its bilinear samples at its
  // keypoints in the registered images under `path` (black when it has none);
  // unreadable images are skipped with a warning.
  void ExtractColorsForAllImages(const std::string& path);

  // Creates the sub-folders of `path` that the image names need.
  void CreateImageDirs(const std::string& path) const;

  // Binary files when "cameras.bin", "images.bin" and "points3D.bin" exist,
  // else the text files.
  void Read(const std::string& path);
  void ReadText(const std::string& path);
  void ReadBinary(const std::string& path);
  void WriteText(const std::string& path) const;
  void WriteBinary(const std::string& path) const;

 private:
  void RebindPointers();

  std::unordered_map<rig_t, class Rig> rigs_;
  std::unordered_map<camera_t, struct Camera> cameras_;
  std::unordered_map<frame_t, class Frame> frames_;
  std::unordered_map<image_t, class Image> images_;
  std::unordered_map<point3D_t, struct Point3D> points3D_;
  std::vector<frame_t> reg_frame_ids_;
  point3D_t max_point3D_id_ = 0;
};

// Shared reconstructions in order.
class ReconstructionManager {
 public:
  size_t Size() const { return reconstructions_.size(); }
  // Appends an empty reconstruction; returns its index.
  size_t Add();
  std::shared_ptr<Reconstruction>& Get(size_t idx) { return reconstructions_.at(idx); }
  std::shared_ptr<const Reconstruction> Get(size_t idx) const { return reconstructions_.at(idx); }
  void Delete(size_t idx);
  void Clear() { reconstructions_.clear(); }

 private:
  std::vector<std::shared_ptr<Reconstruction>> reconstructions_;
};

}  // namespace sfmkit
