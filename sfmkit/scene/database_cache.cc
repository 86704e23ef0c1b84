/*
 * Builds the mappers' in-memory working set from the database and turns it into the starting
 * content of a reconstruction. Loading runs in stages that depend on each other: rigs and cameras,
 * then frames, then verified pairs, which decide the frames that stay, then the images of those
 * frames, and last the correspondence graph. Databases without rig or frame rows get one rig per
 * camera and one frame per image, so later stages see a uniform structure. Pose priors are stored
 * as read and are converted to a local metric frame only by a separate call. The closing function
 * copies the loaded records into a reconstruction that may already hold some of them.
 */
#include "sfmkit/scene/database_cache.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "sfmkit/geometry/gps.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {
namespace {

// Returns a reference into the map, not a copy, so it stays valid only while that entry exists.
// The key parameter is a non-deduced type, so arguments convert to the map's own key type.
template <typename Map>
const typename Map::mapped_type& LookupOrThrow(const Map& map, typename Map::key_type key) {
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return it->second;
}

}  // namespace

// If loading throws, the half-filled cache is dropped with the local pointer and the caller
// receives nothing.
std::shared_ptr<DatabaseCache> DatabaseCache::Create(
    const Database& database, size_t min_num_matches, bool ignore_watermarks,
    const std::unordered_set<std::string>& image_names) {
  auto cache = std::make_shared<DatabaseCache>();
  cache->Load(database, min_num_matches, ignore_watermarks, image_names);
  return cache;
}

// Records go in through emplace, which keeps an entry that already exists, so loading into a
// filled cache would mix old and new data.
void DatabaseCache::Load(const Database& database, size_t min_num_matches, bool ignore_watermarks,
                         const std::unordered_set<std::string>& image_names) {
  // These row counts choose the fallbacks below: zero rigs means a rig is made per camera, zero
  // frames means a frame is made per image.
  const int64_t num_rigs = database.CountRows("rigs");
  const int64_t num_frames = database.CountRows("frames");
  Timer timer;

  // Rigs.
  timer.Start();
  LOG(INFO) << "Loading rigs...";
  {
    std::vector<class Rig> rigs = database.ReadAllRigs();
    rigs_.reserve(rigs.size());
    for (class Rig& rig : rigs) {
      // The id is copied out first because the rig is moved from in the same call that uses the id
      // as key. The other loops here do the same.
      const rig_t rig_id = rig.RigId();
      rigs_.emplace(rig_id, std::move(rig));
    }
  }
  LOG(INFO) << FormatString(" %d in %.3fs", static_cast<int>(rigs_.size()), timer.ElapsedSeconds());

  // Cameras, with one single-camera rig each when the database has no rigs.
  timer.Start();
  LOG(INFO) << "Loading cameras...";
  {
    std::vector<struct Camera> cameras = database.ReadAllCameras();
    cameras_.reserve(cameras.size());
    for (struct Camera& camera : cameras) {
      const camera_t camera_id = camera.camera_id;
      // The made-up rig reuses the camera's id: camera 3 becomes the reference sensor of rig 3.
      // The frames made further down rely on this when they use the camera id as rig id.
      if (num_rigs == 0 && rigs_.count(camera_id) == 0) {
        class Rig rig;
        rig.SetRigId(camera_id);
        rig.AddRefSensor(sensor_t(SensorType::CAMERA, camera_id));
        rigs_.emplace(camera_id, std::move(rig));
      }
      cameras_.emplace(camera_id, std::move(camera));
    }
  }
  LOG(INFO) << FormatString(" %d in %.3fs", static_cast<int>(cameras_.size()),
                            timer.ElapsedSeconds());

  // Frames.
  timer.Start();
  LOG(INFO) << "Loading frames...";
  std::unordered_map<image_t, frame_t> image_to_frame;
  {
    std::vector<class Frame> frames = database.ReadAllFrames();
    frames_.reserve(frames.size());
    for (class Frame& frame : frames) {
      const frame_t frame_id = frame.FrameId();
      for (const data_t& data_id : frame.DataIds()) {
        // Only camera data carries image ids; the ids of other sensor types could coincide with an
        // image id and map it to the wrong frame.
        if (data_id.sensor_id.type == SensorType::CAMERA) {
          image_to_frame.emplace(static_cast<image_t>(data_id.id), frame_id);
        }
      }
      frames_.emplace(frame_id, std::move(frame));
    }
  }
  LOG(INFO) << FormatString(" %d in %.3fs", static_cast<int>(frames_.size()),
                            timer.ElapsedSeconds());

  // Verified pairs.
  timer.Start();
  LOG(INFO) << "Loading matches...";
  // Held for the whole load because it is walked twice, first to find connected frames and then to
  // fill the graph.
  const std::vector<std::pair<image_pair_t, TwoViewGeometry>> two_view_geometries =
      database.ReadAllTwoViewGeometries();
  LOG(INFO) << FormatString(" %d in %.3fs", static_cast<int>(two_view_geometries.size()),
                            timer.ElapsedSeconds());

  // Images, each tied to its frame (or given a frame of its own when the
  // database has no frames).
  timer.Start();
  LOG(INFO) << "Loading images...";
  std::vector<class Image> images = database.ReadAllImages();
  const size_t num_images = images.size();
  if (num_frames > 0) {
    for (class Image& image : images) {
      const auto frame = image_to_frame.find(image.ImageId());
      if (frame == image_to_frame.end()) {
        throw std::out_of_range("Image " + std::to_string(image.ImageId()) + " (\"" +
                                image.Name() +
                                "\") of the database belongs to no frame of the frames table");
      }
      image.SetFrameId(frame->second);
    }
  } else {
    for (class Image& image : images) {
      // Registered before the name filter, so that a pair naming a filtered-out image is merely
      // ignored by use_geometry instead of being reported as an unknown image. Image 7 of camera 3
      // becomes frame 7 on rig 3.
      image_to_frame.emplace(image.ImageId(), image.ImageId());
      if (!image_names.empty() && image_names.count(image.Name()) == 0) continue;
      class Frame frame;
      frame.SetFrameId(image.ImageId());
      frame.SetRigId(image.CameraId());
      frame.AddDataId(image.DataId());
      image.SetFrameId(frame.FrameId());
      frames_.emplace(frame.FrameId(), std::move(frame));
    }
  }

  // Selection works on whole frames: if frame 5 holds images 10 and 11, naming only image 10 keeps
  // both.
  std::unordered_set<frame_t> selected_frame_ids;
  for (const class Image& image : images) {
    if (image_names.empty() || image_names.count(image.Name()) > 0) {
      selected_frame_ids.insert(image_to_frame.at(image.ImageId()));
    }
  }

  // Decides whether a pair counts and, once it passes the first two tests, writes its image ids.
  // With a minimum of 15, a pair with 14 inliers is rejected and one with 15 goes on. Those tests
  // run before the id check, so a rejected pair never throws over an unknown image. Both frames
  // must be selected.
  auto use_geometry = [&](const std::pair<image_pair_t, TwoViewGeometry>& entry, image_t* image_id1,
                          image_t* image_id2) {
    const TwoViewGeometry& geometry = entry.second;
    if (geometry.inlier_matches.size() < min_num_matches) return false;
    if (ignore_watermarks && geometry.config == TwoViewGeometry::WATERMARK) return false;
    std::tie(*image_id1, *image_id2) = Database::PairIdToImagePair(entry.first);
    for (const image_t image_id : {*image_id1, *image_id2}) {
      if (image_to_frame.count(image_id) == 0) {
        throw std::out_of_range("The two-view geometry of the image pair (" +
                                std::to_string(*image_id1) + ", " + std::to_string(*image_id2) +
                                ") names image " + std::to_string(image_id) +
                                ", which the database does not hold");
      }
    }
    return selected_frame_ids.count(image_to_frame.at(*image_id1)) > 0 &&
           selected_frame_ids.count(image_to_frame.at(*image_id2)) > 0;
  };

  std::unordered_set<frame_t> connected_frame_ids;
  for (const auto& entry : two_view_geometries) {
    image_t image_id1;
    image_t image_id2;
    if (use_geometry(entry, &image_id1, &image_id2)) {
      connected_frame_ids.insert(image_to_frame.at(image_id1));
      connected_frame_ids.insert(image_to_frame.at(image_id2));
    }
  }

  // Frames without an accepted pair are dropped here, whereas rigs and cameras are all kept.
  // Erasing returns the next iterator, so the loop advances by hand only when nothing was removed.
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (connected_frame_ids.count(it->first) == 0) {
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }

  images_.reserve(connected_frame_ids.size());
  for (class Image& image : images) {
    // The test is on the frame, so an image without accepted pairs of its own stays when another
    // image of its frame has one.
    if (connected_frame_ids.count(image.FrameId()) == 0) continue;
    const FeatureKeypoints keypoints =
        Database::ReadKeypointsBlob(database.ReadKeypoints(image.ImageId()));
    std::vector<Eigen::Vector2d> points(keypoints.size());
    for (size_t i = 0; i < keypoints.size(); ++i) {
      // Only the position is kept, at the keypoint's original index, because the inlier matches
      // refer to keypoints by index.
      points[i] = Eigen::Vector2d(keypoints[i].x, keypoints[i].y);
    }
    image.SetPoints2D(points);
    const image_t image_id = image.ImageId();
    // The existence test is needed because reading a missing prior yields a default record, which
    // would otherwise be stored and counted as a real one.
    if (database.ExistsPosePrior(image_id)) {
      pose_priors_.emplace(image_id, database.ReadPosePrior(image_id));
    }
    images_.emplace(image_id, std::move(image));
  }
  LOG(INFO) << FormatString(" %d in %.3fs (connected %d)", static_cast<int>(num_images),
                            timer.ElapsedSeconds(), static_cast<int>(images_.size()));

  // Correspondence graph of the kept pairs.
  timer.Start();
  LOG(INFO) << "Building correspondence graph...";
  correspondence_graph_ = std::make_shared<class CorrespondenceGraph>();
  for (const auto& [image_id, image] : images_) {
    correspondence_graph_->AddImage(image_id, image.NumPoints2D());
  }
  int num_ignored = 0;
  for (const auto& entry : two_view_geometries) {
    image_t image_id1;
    image_t image_id2;
    // The filter's inputs have not changed since the first pass, so it accepts exactly the pairs
    // that marked the frames as connected.
    if (use_geometry(entry, &image_id1, &image_id2)) {
      correspondence_graph_->AddCorrespondences(image_id1, image_id2, entry.second.inlier_matches);
    } else {
      ++num_ignored;
    }
  }
  correspondence_graph_->Finalize();
  LOG(INFO) << FormatString(" in %.3fs (ignored %d)", timer.ElapsedSeconds(), num_ignored);
}

// Keeping a single coordinate system this way before SetupPosePriors avoids its refusal of mixed
// priors.
size_t DatabaseCache::ErasePosePriorsNotIn(PosePrior::CoordinateSystem coordinate_system) {
  return std::erase_if(pose_priors_, [coordinate_system](const auto& entry) {
    return entry.second.coordinate_system != coordinate_system;
  });
}

// All priors are classified before the first is changed, which is why a failure leaves them
// untouched. Any system other than WGS84 counts as non-WGS84, not just CARTESIAN. A repeated call
// after a conversion finds no WGS84 prior and returns true without converting again.
bool DatabaseCache::SetupPosePriors() {
  LOG(INFO) << "Setting up prior positions...";
  Timer timer;
  timer.Start();

  if (pose_priors_.empty()) {
    LOG(ERROR) << "No pose priors in database...";
    return false;
  }

  std::vector<image_t> image_ids;
  image_ids.reserve(pose_priors_.size());
  for (const auto& [image_id, prior] : pose_priors_) image_ids.push_back(image_id);
  // Map iteration order is unspecified, so sorting makes the reference position reproducible: with
  // images 12, 4 and 9 it is that of image 4.
  std::sort(image_ids.begin(), image_ids.end());

  std::vector<Eigen::Vector3d> wgs84_positions;
  bool has_non_wgs84 = false;
  for (const image_t image_id : image_ids) {
    const struct PosePrior& prior = pose_priors_.at(image_id);
    if (prior.coordinate_system == PosePrior::WGS84) {
      wgs84_positions.push_back(prior.position);
    } else {
      has_non_wgs84 = true;
    }
  }

  if (has_non_wgs84) {
    if (wgs84_positions.empty()) {
      timer.PrintMinutes();
      return true;
    }
    LOG(ERROR) << "Database is mixing GPS & non-GPS prior positions... Aborting";
    return false;
  }

  // Reaching this point means every prior is WGS84, so wgs84_positions is non-empty and matches
  // image_ids entry by entry. The write-back loop below depends on that shared order.
  const GPSTransform gps_transform(GPSTransform::WGS84);
  const std::vector<Eigen::Vector3d> enu_positions =
      gps_transform.ECEFToENU(gps_transform.EllipsoidToECEF(wgs84_positions),
                              wgs84_positions.front().x(), wgs84_positions.front().y());
  for (size_t i = 0; i < image_ids.size(); ++i) {
    struct PosePrior& prior = pose_priors_.at(image_ids[i]);
    prior.position = enu_positions[i];
    prior.coordinate_system = PosePrior::CARTESIAN;
  }
  timer.PrintMinutes();
  return true;
}

const class Rig& DatabaseCache::Rig(rig_t rig_id) const { return LookupOrThrow(rigs_, rig_id); }

const struct Camera& DatabaseCache::Camera(camera_t camera_id) const {
  return LookupOrThrow(cameras_, camera_id);
}

const class Frame& DatabaseCache::Frame(frame_t frame_id) const {
  return LookupOrThrow(frames_, frame_id);
}

const class Image& DatabaseCache::Image(image_t image_id) const {
  return LookupOrThrow(images_, image_id);
}

// The reference is into the cache, so it dangles once ErasePosePriorsNotIn removes the entry, and
// SetupPosePriors changes the value behind it.
const struct PosePrior& DatabaseCache::PosePrior(image_t image_id) const {
  return LookupOrThrow(pose_priors_, image_id);
}

// The order puts a frame's rig, and an image's camera and frame, in place before the record that
// refers to them. The cache itself is not modified.
void LoadReconstructionFromDatabaseCache(const DatabaseCache& database_cache,
                                         Reconstruction* reconstruction) {
  THROW_CHECK_NOTNULL(reconstruction);
  for (const auto& [rig_id, rig] : database_cache.Rigs()) {
    if (!reconstruction->ExistsRig(rig_id)) reconstruction->AddRig(rig);
  }
  for (const auto& [camera_id, camera] : database_cache.Cameras()) {
    if (!reconstruction->ExistsCamera(camera_id)) reconstruction->AddCamera(camera);
  }
  for (const auto& [frame_id, frame] : database_cache.Frames()) {
    if (!reconstruction->ExistsFrame(frame_id)) reconstruction->AddFrame(frame);
  }
  for (const auto& [image_id, image] : database_cache.Images()) {
    if (reconstruction->ExistsImage(image_id)) {
      class Image& existing_image = reconstruction->Image(image_id);
      // Equal ids with different names mean the reconstruction and the database number their
      // images differently, so merging by id would attach keypoints to the wrong image.
      THROW_CHECK_EQ(existing_image.Name(), image.Name());
      if (existing_image.NumPoints2D() == 0) {
        existing_image.SetPoints2D(image.Points2D());
      } else {
        // Only the counts are compared, not the coordinates: 500 cached against 480 existing
        // points fails, since keypoint indices would no longer correspond.
        THROW_CHECK_EQ(image.NumPoints2D(), existing_image.NumPoints2D());
      }
    } else {
      reconstruction->AddImage(image);
    }
  }
}

}  // namespace sfmkit
